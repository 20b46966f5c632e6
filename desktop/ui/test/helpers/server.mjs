// Builds the page once per test process and serves a folder on 127.0.0.1.
import { createServer } from "node:http";
import { mkdtemp, readFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildPage } from "../../build.mjs";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export const uiRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

let built = null;

// The build output folder, made once per process.
export function builtPage() {
  built ??= (async () => {
    const dir = await mkdtemp(path.join(os.tmpdir(), "tovrel-ui-"));
    const result = await buildPage(dir);
    return { dir, ...result };
  })();
  return built;
}

// Serves `dir` read-only; extra maps a path to [content type, body] for test pages.
export async function serve(dir, extra = {}) {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let file = url.pathname === "/" ? "/index.html" : url.pathname;
    if (Object.hasOwn(extra, file)) {
      const [type, body] = extra[file];
      res.writeHead(200, { "content-type": type });
      res.end(body);
      return;
    }
    const full = path.join(dir, path.normalize(file));
    if (!full.startsWith(dir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(full);
      res.writeHead(200, { "content-type": types[path.extname(full)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}
