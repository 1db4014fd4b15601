// The little of a page that the modules touch when they load, for Vitest in Node.
globalThis.window ??= globalThis;
globalThis.location ??= { protocol: "http:", hostname: "localhost", hash: "" };
globalThis.document ??= { documentElement: { dataset: {}, lang: "en" } };
