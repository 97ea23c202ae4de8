// A release server on the loopback address for the real-window suites, and what
// it serves: the application's update feed, a signed update package and signed
// packs, all signed with a throwaway minisign key made here.
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, randomBytes, sign as edSign } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";

// ---------------------------------------------------------------------------
// minisign, as far as the updater reads it

/** A throwaway Ed25519 key pair; `publicLine` is the base64 line of its minisign public key. */
export function makeKeyPair() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const keyId = randomBytes(8);
  return { privateKey, keyId, publicLine: Buffer.concat([Buffer.from("Ed"), keyId, raw]).toString("base64") };
}

/** The text of a minisign signature file over `data`. */
export function minisign(key, data, trustedComment) {
  const signature = edSign(null, data, key.privateKey);
  const global = edSign(null, Buffer.concat([signature, Buffer.from(trustedComment)]), key.privateKey);
  return [
    "untrusted comment: signature from a throwaway test key",
    Buffer.concat([Buffer.from("Ed"), key.keyId, signature]).toString("base64"),
    `trusted comment: ${trustedComment}`,
    global.toString("base64"),
    "",
  ].join("\n");
}

// ---------------------------------------------------------------------------
// What the server hands out

/**
 * An update package of the application: a tar.gz of an install folder holding
 * a stand-in `program` (a shell script printing "new version") and VERSION.
 * Answers the bytes and the base64 signature the feed carries.
 */
export function makeUpdatePackage(key, program, version) {
  const root = mkdtempSync(join(tmpdir(), "merrowvane-package-"));
  try {
    const content = join(root, "content");
    mkdirSync(content);
    writeFileSync(join(content, program), "#!/bin/sh\necho new version\n");
    chmodSync(join(content, program), 0o755);
    writeFileSync(join(content, "VERSION"), `${version}\n`);
    const tarball = join(root, "package.tar.gz");
    execFileSync("tar", ["-czf", tarball, "-C", content, "."]);
    const bytes = readFileSync(tarball);
    const comment = `timestamp:1767225600\tfile:merrowvane-${version}.tar.gz\tversion:${version}`;
    return { bytes, signature: Buffer.from(minisign(key, bytes, comment)).toString("base64") };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

/**
 * A pack zip as the pack updater takes it: the folder `name` (functions or
 * i18n) holding the files of `source` and a version.txt with `version`.
 * Answers the zip's bytes and its minisign signature file's text.
 */
export function makePackZip(key, source, name, version) {
  const root = mkdtempSync(join(tmpdir(), "merrowvane-pack-"));
  try {
    execFileSync("cp", ["-r", source, join(root, name)]);
    writeFileSync(join(root, name, "version.txt"), `${version}\n`);
    execFileSync("zip", ["-q", "-r", "pack.zip", name], { cwd: root });
    const bytes = readFileSync(join(root, "pack.zip"));
    return { bytes, signature: minisign(key, bytes, `timestamp:1767225600\tfile:${name}.zip`) };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------------------
// The server

/**
 * A release server on 127.0.0.1. `routes` maps a path to what it answers:
 * {status, body, type, delay (ms before answering)}, or a function of the
 * request giving one. Paths not in
 * it answer 404. Every request is recorded with its time.
 */
export async function startReleaseServer(routes = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ url: req.url, time: Date.now(), accept: req.headers.accept });
    let route = routes[req.url];
    if (typeof route === "function") route = route(req);
    if (!route) {
      res.writeHead(404);
      return res.end();
    }
    const answer = () => {
      res.writeHead(route.status ?? 200, route.type ? { "Content-Type": route.type } : {});
      res.end(route.body ?? "");
    };
    if (route.delay) setTimeout(answer, route.delay);
    else answer();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { routes, requests, url, close: () => new Promise((r) => server.close(r)) };
}

/** The feed's answer offering `version` with `notes`, its package at `packageUrl`. */
export function feedOffering(version, notes, packageUrl, signature) {
  return {
    type: "application/json",
    body: JSON.stringify({
      version,
      notes,
      pub_date: "2026-01-01T00:00:00Z",
      platforms: { "linux-x86_64": { url: packageUrl, signature } },
    }),
  };
}
