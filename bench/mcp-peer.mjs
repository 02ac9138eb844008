// The peer of bench/mcp.sh: a stdio tool server written with the protocol's
// official TypeScript SDK that lists the tools corvi lists (the result read
// from a file) and answers a call of the one tool with corvi's own result.
// Usage: node mcp-peer.mjs TOOLS_LIST_RESULT.json CALL_RESULT.json
import { readFileSync } from "node:fs";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const toolsList = JSON.parse(readFileSync(process.argv[2], "utf8"));
const callResult = JSON.parse(readFileSync(process.argv[3], "utf8"));

const server = new Server({ name: "peer", version: "1.0.0" }, { capabilities: { tools: { listChanged: false } } });
server.setRequestHandler(ListToolsRequestSchema, async () => toolsList);
server.setRequestHandler(CallToolRequestSchema, async () => callResult);
await server.connect(new StdioServerTransport());
