#pragma once
// Byte and text encodings shared by the development servers. All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devstack {

// Base64url (RFC 4648 section 5) without padding.
std::string base64UrlEncode(std::string_view bytes);

// The 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

// `count` bytes from the system's cryptographically secure source.
std::string randomBytes(std::size_t count);

// Lower-case hex of `bytes`.
std::string hexEncode(std::string_view bytes);

// Percent-encodes every byte outside the RFC 3986 unreserved set, for query values.
std::string percentEncode(std::string_view text);

// A decimal text of digits only (no sign) that fits in 64 bits.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text);

// An optional "-" then decimal digits, fitting in a signed 64-bit integer.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// The agent's date form "yyyy-MM-ddTHH:mm:ss.SSSSSSZ" for the current instant, in UTC.
std::string agentTimestampNow();

// "HH:MM:SS" of the current instant, in UTC.
std::string clockTimeNow();

// Whether the two texts are equal, in time independent of where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace devstack
