// Reference next-run times from the croner package for the cron layer's
// cross-check. Reads {"timezone", "cases": [[expression, start_seconds], ...]}
// from the file named on the command line and prints one line per case: the
// next run in seconds since 1970, or "none". The options give our reading:
// "a/step" runs from a, and day of month and day of week must both match.
import { readFileSync } from 'node:fs';
import { Cron } from 'croner';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const lines = [];
for (const [expression, start] of input.cases) {
  const job = new Cron(expression, { timezone: input.timezone, paused: true, domAndDow: true, sloppyRanges: true });
  const next = job.nextRun(new Date(start * 1000));
  lines.push(next ? String(Math.floor(next.getTime() / 1000)) : 'none');
}
process.stdout.write(lines.join('\n') + '\n');
