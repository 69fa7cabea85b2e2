// Times croner's next-run computation for the cron benchmark, on the same
// expressions and start time, and prints nanoseconds per call as JSON.
//   node croner_next_bench.mjs <tests dir with node_modules> <expressions JSON> <start seconds> <calls>
import { createRequire } from 'node:module';
import path from 'node:path';

const [testsDir, expressionsText, startText, callsText] = process.argv.slice(2);
const require = createRequire(path.join(testsDir, 'package.json'));
const { Cron } = require('croner');

const expressions = JSON.parse(expressionsText);
const start = new Date(Number(startText) * 1000);
const calls = Number(callsText);
const jobs = expressions.map(
  (e) => new Cron(e, { timezone: 'UTC', paused: true, domAndDow: true, sloppyRanges: true }));

function timeCalls(n) {
  let sink = 0;
  const begin = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    const next = jobs[i % jobs.length].nextRun(start);
    sink += next ? 1 : 0;
  }
  const ns = Number(process.hrtime.bigint() - begin);
  return { perCall: ns / n, sink };
}

timeCalls(Math.max(1, Math.floor(calls / 10)));  // warm-up for the JIT
const runs = [];
for (let r = 0; r < 5; r++) runs.push(timeCalls(calls).perCall);
runs.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ min_ns: runs[0], median_ns: runs[2], max_ns: runs[4] }) + '\n');
