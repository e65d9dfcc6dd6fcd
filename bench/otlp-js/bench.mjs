// Times @opentelemetry/otlp-transformer's JSON trace serializer and zlib.gzipSync on the same
// 512-span batch as bench/telemetry_bench.cpp, and, given that bench's JSON results, prints the
// ratios. Usage: node bench.mjs [telemetry_bench.json]
import { JsonTraceSerializer } from '@opentelemetry/otlp-transformer';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { readFileSync } from 'node:fs';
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

const batch = Array.from({ length: 512 }, (_, i) => span(i));

// CPU time per call (user + system of the whole process, so V8's helper threads count too),
// taken as the median of several rounds like Google Benchmark's repetitions.
function cpuMicros(fn, calls) {
  for (let i = 0; i < 50; i++) fn(); // warm-up for the JIT
  const rounds = [];
  for (let round = 0; round < 5; round++) {
    const start = process.cpuUsage();
    for (let i = 0; i < calls; i++) fn();
    const used = process.cpuUsage(start);
    rounds.push((used.user + used.system) / calls);
  }
  rounds.sort((a, b) => a - b);
  return rounds[2];
}

const json = JsonTraceSerializer.serializeRequest(batch);
const encodeUs = cpuMicros(() => JsonTraceSerializer.serializeRequest(batch), 100);
const gzipUs = cpuMicros(() => zlib.gzipSync(json), 100);
const gzipLevel1Us = cpuMicros(() => zlib.gzipSync(json, { level: 1 }), 100);
const fmt = (x) => x.toFixed(0).padStart(6);
console.log('CPU time per 512-span batch (median of 5 rounds):');
console.log(`js encode_512:        ${fmt(encodeUs)} us  (${json.length} bytes)`);
console.log(`js gzip_512 level 6:  ${fmt(gzipUs)} us  (${zlib.gzipSync(json).length} bytes)`);
console.log(`js gzip_512 level 1:  ${fmt(gzipLevel1Us)} us  (${zlib.gzipSync(json, { level: 1 }).length} bytes)`);
console.log(`js encode + gzip 6:   ${fmt(encodeUs + gzipUs)} us`);

const resultsFile = process.argv[2];
if (resultsFile) {
  const results = JSON.parse(readFileSync(resultsFile, 'utf8')).benchmarks;
  // Median CPU time per batch of the C++ repetitions, in microseconds.
  const cpp = (name) => {
    const runs = results.filter((b) => b.run_name === name && b.run_type === 'iteration');
    const times = runs.map((b) => b.cpu_time).sort((a, b) => a - b);
    return times.length ? times[Math.floor(times.length / 2)] : NaN;
  };
  const level = results.find((b) => b.run_name.startsWith('gzip_512/'))?.run_name.split('/')[1];
  const encode = cpp('encode_512');
  const gzip = cpp(`gzip_512/${level}`);
  const total = cpp('encode_gzip_512');
  console.log(`cpp encode_512:       ${fmt(encode)} us  -> ${(encodeUs / encode).toFixed(1)}x faster than js (goal 5x)`);
  console.log(`cpp gzip_512 level ${level}:  ${fmt(gzip)} us`);
  console.log(`cpp encode + gzip:    ${fmt(total)} us  -> ${((encodeUs + gzipUs) / total).toFixed(1)}x faster than js (goal 1.8x)`);
}
