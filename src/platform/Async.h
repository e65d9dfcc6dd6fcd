#pragma once
// Runs blocking work (a child process, a blocking system call) on the blocking executor and
// resumes the awaiting coroutine on its own thread with the result (or the exception the work
// threw).

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace halden {

// The pool all blocking work runs on. It starts a thread for every piece of work in flight that
// finds none idle, up to maxThreads, and queues beyond; so a wait never holds up other work, as
// it would on a pool sized to the CPUs. Its work is waited for when the application object goes;
// every blocking wait is bounded (the configuration tool 2 s a call, the installer's children by
// their time-out), and the sign-in listener, which may wait minutes, ends once the QuitSignal fires.
// Thread-safety: may be called from any thread.
QThreadPool &blockingExecutor();

namespace blocking {
inline constexpr int maxThreads = 64;
}

// Outcome of blocking work: its value or the exception it threw, carried across threads.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename Fn> auto runBlocking(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>>
{
    using T = std::invoke_result_t<Fn>;
    if constexpr (std::is_void_v<T>) {
        auto future =
            QtConcurrent::run(&blockingExecutor(), [fn = std::move(fn)]() mutable -> std::exception_ptr {
                try {
                    fn();
                    return nullptr;
                } catch (...) {
                    return std::current_exception();
                }
            });
        std::exception_ptr error = co_await future;
        if (error)
            std::rethrow_exception(error);
    } else {
        auto future = QtConcurrent::run(&blockingExecutor(), [fn = std::move(fn)]() mutable -> Outcome<T> {
            try {
                return Outcome<T>{fn(), nullptr};
            } catch (...) {
                return Outcome<T>{std::nullopt, std::current_exception()};
            }
        });
        Outcome<T> outcome = co_await future;
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }
}

} // namespace halden
