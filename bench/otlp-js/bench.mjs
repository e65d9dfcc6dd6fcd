// Times @opentelemetry/otlp-transformer's JSON trace serializer and zlib.gzipSync on the same
// 512-span batch as bench/telemetry_bench.cpp, interleaved with runs of that bench, and prints
// each comparison with its verdict (SUMMARY rows for scripts/run-bench).
// Both sides are timed as process CPU time (user + system of every thread): Node's helper
// threads count for Node, and Google Benchmark reads the same clock for ours.
// Usage: node bench.mjs <telemetry_bench> [rounds] [seconds per C++ figure, default 0.2]
import { JsonTraceSerializer } from '@opentelemetry/otlp-transformer';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { spawnSync } from 'node:child_process';
import zlib from 'node:zlib';

const resource = resourceFromAttributes({
  'service.name': 'com.norvik.halden.helper',
  'service.version': '2.4.1',
  'telemetry.sdk.name': 'halden-telemetry',
  'telemetry.sdk.language': 'cpp',
  'telemetry.sdk.version': '1.0.0',
  'os.type': 'darwin',
  'os.description': 'macOS 14.4.1',
  'os.version': '14.4.1',
  'host.name': 'lab-mac-042',
  'host.arch': 'amd64',
});
const scope = { name: 'halden-helper', version: '1.0.0' };
const traceId = '5b8efff798038103d269b633813fc60c';
const baseSeconds = 1718000000;

function hrTime(nanosFromBase) {
  return [baseSeconds + Math.floor(nanosFromBase / 1e9), nanosFromBase % 1e9];
}

function span(i) {
  const start = i * 1000000;
  return {
    name: 'fetchStatus',
    kind: 0, // internal
    spanContext: () => ({ traceId, spanId: (0x1000000000000000n + BigInt(i)).toString(16), traceFlags: 1 }),
    parentSpanContext: { traceId, spanId: 'eee19b7ec3c1b174', traceFlags: 1, isRemote: false },
    startTime: hrTime(start),
    endTime: hrTime(start + 523456),
    duration: [0, 523456],
    ended: true,
    status: { code: 0 },
    attributes: {
      'temporary.id': `tmp-${i}-7f3a9c`,
      'ingress.url': `https://ingress.norvik.com/checks/temp/${i}/policy/3`,
      'service.status': 'compliant',
      'entra.upn': `someone${i}@example.org`,
    },
    links: [],
    events: [{ name: 'registration succeeded', time: hrTime(start + 400000) }],
    resource,
    instrumentationScope: scope,
    droppedAttributesCount: 0,
    droppedEventsCount: 0,
    droppedLinksCount: 0,
  };
}

const [cppBench, roundsArg, minTimeArg] = process.argv.slice(2);
if (!cppBench) {
  console.error('usage: node bench.mjs <telemetry_bench> [rounds] [seconds per C++ figure]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 5);
const minTime = Number(minTimeArg ?? 0.2);
const batch = Array.from({ length: 512 }, (_, i) => span(i));
const encode = () => JsonTraceSerializer.serializeRequest(batch);
const json = encode();

// What opentelemetry-js sends: zlib at its default level, 6.
const jsLevel = 6;
const jsWork = {
  encode: encode,
  gzip: () => zlib.gzipSync(json, { level: jsLevel }),
  encodeGzip: () => zlib.gzipSync(encode(), { level: jsLevel }),
};

// Our figures by Google Benchmark run name: "_sent" at the level the exporter sends (the
// name's argument), the others at level 6 for the same-level comparison.
const cppFigures = {
  encode: /^encode_512$/,
  gzipSent: /^gzip_512_sent\/\d+$/,
  gzip6: /^gzip_512\/6$/,
  encodeGzipSent: /^encode_gzip_512_sent\/\d+$/,
  encodeGzip6: /^encode_gzip_512\/6$/,
};

// Process CPU microseconds per call over one block of calls.
function jsMicros(fn, calls = 100) {
  const start = process.cpuUsage();
  for (let i = 0; i < calls; i++) fn();
  const used = process.cpuUsage(start);
  return (used.user + used.system) / calls;
}

// One run of telemetry_bench over the same figures: CPU microseconds per call, gzip sizes, and
// the level the exporter sends.
function cppRound() {
  const run = spawnSync(
    cppBench,
    ['--benchmark_filter=^(encode_512|gzip_512|encode_gzip_512)', '--benchmark_format=json',
      `--benchmark_min_time=${minTime}`],
    { encoding: 'utf8', maxBuffer: 16 << 20 },
  );
  if (run.status !== 0) throw new Error(`${cppBench} failed: ${run.stderr}`);
  const results = JSON.parse(run.stdout).benchmarks;
  const micros = {};
  const found = {};
  for (const [figure, pattern] of Object.entries(cppFigures)) {
    // Google Benchmark appends "/process_time" to figures timed as process CPU time.
    const b = results.find((r) => pattern.test(r.run_name.replace(/\/process_time$/, '')));
    if (!b || b.time_unit !== 'us') throw new Error(`no ${pattern} in ${cppBench}'s results`);
    micros[figure] = b.cpu_time;
    found[figure] = b;
  }
  const sentLevel = Number(found.gzipSent.run_name.match(/^gzip_512_sent\/(\d+)/)[1]);
  return { micros, sentLevel, bytes: { sent: found.gzipSent.gzip_bytes, 6: found.gzip6.gzip_bytes } };
}

for (let i = 0; i < 50; i++) for (const fn of Object.values(jsWork)) fn(); // JIT warm-up

// Rounds alternate which side goes first, so drift in machine load hits both alike.
const cpp = Object.fromEntries(Object.keys(cppFigures).map((figure) => [figure, []]));
const js = Object.fromEntries(Object.keys(jsWork).map((figure) => [figure, []]));
let cppBytes;
let sentLevel;
for (let round = 0; round < rounds; round++) {
  const sides = [
    () => {
      const r = cppRound();
      cppBytes = r.bytes;
      sentLevel = r.sentLevel;
      for (const figure of Object.keys(cpp)) cpp[figure].push(r.micros[figure]);
    },
    () => {
      for (const figure of Object.keys(js)) js[figure].push(jsMicros(jsWork[figure]));
    },
  ];
  if (round % 2) sides.reverse();
  for (const side of sides) side();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const jsBytes = zlib.gzipSync(json, { level: jsLevel }).length;
const verdict = (met) => (met ? 'met' : 'NOT MET');
const summary = (...fields) => console.log(['SUMMARY', ...fields].join('|'));

console.log(`OTLP JSON, 512 spans: process CPU us per batch, median of ${rounds} interleaved rounds; ` +
  `we send libdeflate level ${sentLevel}, opentelemetry-js zlib level ${jsLevel}`);

// Ratio of js to ours: the median of both sides' medians, with the per-round spread.
function compare(figure, ourSamples, jsSamples, goalRatio, goalText) {
  const ours = median(ourSamples);
  const theirs = median(jsSamples);
  const ratio = theirs / ours;
  const perRound = ourSamples.map((c, i) => jsSamples[i] / c);
  const spread = `${Math.min(...perRound).toFixed(2)}-${Math.max(...perRound).toFixed(2)}`;
  const met = ratio >= goalRatio;
  console.log(`  ${figure.padEnd(58)} ours ${ours.toFixed(0).padStart(5)} us  js ${theirs.toFixed(0).padStart(5)} us  ` +
    `${ratio.toFixed(2)}x (rounds ${spread})  goal ${goalText}: ${verdict(met)}`);
  summary(`${figure} (us CPU)`, ours.toFixed(0), `${theirs.toFixed(0)} js`, `${ratio.toFixed(2)}x faster (${spread})`,
    goalText, verdict(met));
}
const sent = `ours level ${sentLevel}, js level ${jsLevel}`;
compare('encode, no compression', cpp.encode, js.encode, 5, '>= 5x faster');
// The headline: what each side sends, and ours no larger (checked below).
compare(`encode + gzip as sent (${sent}; headline)`, cpp.encodeGzipSent, js.encodeGzip, 3.5, '>= 3.5x faster');
compare('encode + gzip level 6 both (same level)', cpp.encodeGzip6, js.encodeGzip, 1.8, '>= 1.8x faster');
compare(`gzip step alone as sent (${sent})`, cpp.gzipSent, js.gzip, 1, '>= 1x (no slower)');
compare('gzip step alone, level 6 both', cpp.gzip6, js.gzip, 1, '>= 1x (no slower)');

// Encoding and gzip in one go cost no more than their parts measured apart.
{
  const whole = median(cpp.encodeGzipSent);
  const parts = median(cpp.encode) + median(cpp.gzipSent);
  const ratio = whole / parts;
  const met = ratio <= 1.1;
  console.log(`  encode + gzip as sent against its parts: ${whole.toFixed(0)} us, encode + gzip apart ` +
    `${parts.toFixed(0)} us: ${ratio.toFixed(2)}x  goal <= 1.1x: ${verdict(met)}`);
  summary('our encode + gzip as sent against encode and gzip apart (us CPU)', whole.toFixed(0),
    `${parts.toFixed(0)} apart`, `${ratio.toFixed(2)}x`, '<= 1.1x', verdict(met));
}

for (const [figure, ours] of [[`gzip output as sent (${sent})`, cppBytes.sent], ['gzip output, level 6 both', cppBytes[6]]]) {
  const met = ours <= jsBytes;
  console.log(`  ${figure}: ours ${ours} bytes, js ${jsBytes} bytes: goal ours <= js: ${verdict(met)}`);
  summary(`${figure} (bytes)`, ours, `${jsBytes} js`, (ours / jsBytes).toFixed(3), '<= js', verdict(met));
}
