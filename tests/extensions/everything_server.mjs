// Serves the reference MCP server @modelcontextprotocol/server-everything
// over Streamable HTTP, bound to 127.0.0.1 only (its own launcher binds every
// interface), at a port the system picks. Prints "PORT <n>" once listening.
//   node everything_server.mjs
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { createServer } from '@modelcontextprotocol/server-everything/dist/server/index.js';

const transports = new Map();

function refuse(res, status, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

const httpServer = http.createServer(async (req, res) => {
  try {
    if (!req.url.startsWith('/mcp')) return refuse(res, 404, 'Not found');
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport) {
      if (sessionId) return refuse(res, 404, 'Session not found');
      if (req.method !== 'POST') return refuse(res, 400, 'Bad Request: No valid session ID provided');
      const { server, cleanup } = createServer();
      const created = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, created),
      });
      server.server.onclose = () => {
        if (created.sessionId && transports.delete(created.sessionId)) cleanup(created.sessionId);
      };
      await server.connect(created);
      transport = created;
    }
    await transport.handleRequest(req, res);
  } catch (error) {
    console.error('request failed:', error);
    if (!res.headersSent) refuse(res, 500, 'Internal server error');
  }
});

httpServer.listen(0, '127.0.0.1', () => {
  console.log(`PORT ${httpServer.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
