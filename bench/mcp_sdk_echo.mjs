// Calls the echo tool of an MCP server `count` times, one after another, with
// the official TypeScript SDK client (after a warm-up), and prints the calls,
// the wall time and the 99th-percentile latency as one JSON line.
//   node mcp_sdk_echo.mjs <tests dir with node_modules> <url> <count>
import { createRequire } from 'node:module';
import path from 'node:path';

const [testsDir, url, countText] = process.argv.slice(2);
const require = createRequire(path.join(testsDir, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const client = new Client({ name: 'orvex-bench', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));

const call = async () => {
  const reply = await client.callTool({ name: 'echo', arguments: { message: 'hi' } });
  if (reply.content?.[0]?.text !== 'Echo: hi') throw new Error(`unexpected reply ${JSON.stringify(reply)}`);
};
for (let i = 0; i < 50; i++) await call();

const count = Number(countText);
const latencies = [];
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) {
  const t0 = process.hrtime.bigint();
  await call();
  latencies.push(Number(process.hrtime.bigint() - t0));
}
const wallNs = Number(process.hrtime.bigint() - start);
latencies.sort((a, b) => a - b);
const p99Ns = latencies[Math.min(count - 1, Math.floor(count * 0.99))];
console.log(JSON.stringify({ calls: count, wall_ns: wallNs, p99_ns: p99Ns }));
await client.close();
process.exit(0);
