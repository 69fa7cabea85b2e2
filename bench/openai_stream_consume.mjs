// Consumes a streamed chat completion `rounds` times with the official
// `openai` client and prints the best round: chunks, CPU and wall time.
//   node openai_stream_consume.mjs <tests dir with node_modules> <baseURL> <rounds>
import { createRequire } from 'node:module';
import path from 'node:path';

const [testsDir, baseURL, roundsText] = process.argv.slice(2);
const require = createRequire(path.join(testsDir, 'package.json'));
const { OpenAI } = require('openai');
const client = new OpenAI({ apiKey: 'sk-bench', baseURL, maxRetries: 0, timeout: 120000 });

let best = null;
for (let round = 0; round < Number(roundsText); round++) {
  const cpuStart = process.cpuUsage();
  const wallStart = process.hrtime.bigint();
  const stream = await client.chat.completions.create({
    model: 'm', messages: [{ role: 'user', content: 'q' }], stream: true,
  });
  let chunks = 0;
  let text = '';
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta;
    if (delta?.content) text += delta.content;
    chunks++;
  }
  const cpu = process.cpuUsage(cpuStart);
  const result = {
    chunks,
    text_bytes: Buffer.byteLength(text),
    cpu_ns: (cpu.user + cpu.system) * 1000,
    wall_ns: Number(process.hrtime.bigint() - wallStart),
  };
  if (best === null || result.cpu_ns < best.cpu_ns) best = result;
}
console.log(JSON.stringify(best));
