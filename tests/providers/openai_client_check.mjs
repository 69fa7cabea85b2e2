// Consumes `count` streamed chat completions from a scripted server with the
// official `openai` client and prints, one JSON line per stream, what the
// client assembled: text, tool calls and usage.
//   node openai_client_check.mjs <baseURL> <count>
import OpenAI from 'openai';

const [baseURL, countText] = process.argv.slice(2);
const client = new OpenAI({ apiKey: 'sk-check', baseURL, maxRetries: 0, timeout: 20000 });

for (let i = 0; i < Number(countText); i++) {
  try {
    const stream = client.chat.completions.stream({
      model: 'm',
      messages: [{ role: 'user', content: 'q' }],
      stream_options: { include_usage: true },
    });
    const completion = await stream.finalChatCompletion();
    const message = completion.choices[0]?.message ?? {};
    const usage = completion.usage ?? {};
    console.log(JSON.stringify({
      text: message.content ?? '',
      finish_reason: completion.choices[0]?.finish_reason ?? '',
      tool_calls: (message.tool_calls ?? []).map((call) => ({
        id: call.id,
        name: call.function.name,
        arguments: call.function.arguments,
      })),
      usage: [usage.prompt_tokens ?? 0, usage.completion_tokens ?? 0, usage.total_tokens ?? 0,
              usage.prompt_tokens_details?.cached_tokens ?? 0],
    }));
  } catch (error) {
    console.log(JSON.stringify({ error: String(error?.message ?? error) }));
  }
}
