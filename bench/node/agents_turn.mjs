// The comparison side of turn_bench: one tool-calling turn of the OpenAI
// Agents SDK against the same scripted chat-completions server.
//
//   node agents_turn.mjs <base url> <rounds> <runs> [tools.json]
//
// Runs one warm-up turn and then <runs> measured turns, each of <rounds>
// tool rounds with a no-op tool and a final answer, streamed. tools.json
// holds further tools as the Orvex engine offers them (chat-completions
// tool objects); they are offered too, as no-ops, so both sides send
// requests of the same size. Prints one
// JSON line: runs, rounds, wall_ms and cpu_ms of the measured turns, and the
// process's peak resident size in kB.
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import OpenAI from 'openai';
import { z } from 'zod';
import { Agent, OpenAIChatCompletionsModel, run, setTracingDisabled, tool } from '@openai/agents';

setTracingDisabled(true);

const [baseURL, roundsText, runsText, toolsFile] = process.argv.slice(2);
const rounds = Number(roundsText);
const runs = Number(runsText);

const client = new OpenAI({ baseURL, apiKey: 'k', maxRetries: 0 });
const noop = tool({
  name: 'Noop',
  description: 'Does nothing',
  parameters: z.object({}),
  execute: async () => 'ok',
});
const offered = toolsFile ? JSON.parse(readFileSync(toolsFile, 'utf8')) : [];
const others = offered
  .filter((t) => t.function.name !== 'Noop')
  .map((t) => {
    const { $schema, ...parameters } = t.function.parameters;
    return tool({
      name: t.function.name,
      description: t.function.description,
      parameters: { type: 'object', properties: {}, required: [], additionalProperties: true, ...parameters },
      strict: false,
      execute: async () => 'ok',
    });
  });
const agent = new Agent({
  name: 'bench',
  instructions: 'You are a benchmark.',
  tools: [...others, noop],
  model: new OpenAIChatCompletionsModel(client, 'm1'),
});

async function turn() {
  const result = await run(agent, 'go', { stream: true, maxTurns: rounds + 5 });
  for await (const _event of result) {
    // Consume every streamed event, as a host would.
  }
  await result.completed;
  if (result.finalOutput !== 'done') throw new Error(`unexpected answer: ${result.finalOutput}`);
}

await turn();
const cpu = process.cpuUsage();
const start = performance.now();
for (let i = 0; i < runs; ++i) await turn();
const wall = performance.now() - start;
const used = process.cpuUsage(cpu);
console.log(JSON.stringify({
  runs,
  rounds,
  wall_ms: wall,
  cpu_ms: (used.user + used.system) / 1000,
  max_rss_kb: process.resourceUsage().maxRSS,
}));
