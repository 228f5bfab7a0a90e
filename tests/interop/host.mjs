// A minimal plugin host for the end-to-end tests: starts a plugin executable
// the way the host does, reads its handshake line, dials its Unix socket with
// @grpc/grpc-js and offers clients for every service the host uses.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import grpc from '@grpc/grpc-js';
import protoLoader from '@grpc/proto-loader';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');

const packageDefinition = protoLoader.loadSync(
  ['backend.proto', 'plugin/grpc_controller.proto', 'plugin/grpc_stdio.proto',
   'plugin/grpc_broker.proto', 'grpc/health/v1/health.proto', 'grpc/reflection/v1alpha/reflection.proto'],
  {
    includeDirs: [path.join(repo, 'proto')],
    keepCase: true, longs: Number, enums: String, defaults: true, oneofs: true,
  });
export const proto = grpc.loadPackageDefinition(packageDefinition);

export function assert(cond, message) {
  if (!cond) throw new Error('assertion failed: ' + message);
}
export function assertEq(got, want, message) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${message}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

// The environment the host gives a plugin, plus `extra`.
export function hostEnv(extra = {}) {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME ?? '/tmp', TZ: 'UTC',
    vantor_plugin_type: 'datasource', PLUGIN_PROTOCOL_VERSIONS: '2' };
  // The runtime options of a sanitizer build pass through, so that an
  // instrumented plugin writes its reports where the run collects them.
  for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k]; else env[k] = v;
  }
  return env;
}

// A started plugin process: its handshake fields (or null when it wrote
// none), its stdout and stderr text so far, and a promise of its exit code.
// Plugin processes started and not yet exited, stopped by `run` when a case fails.
const running = new Set();

export function startPlugin(exe, { env = hostEnv(), args = [] } = {}) {
  const proc = spawn(exe, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(proc);
  proc.on('exit', () => running.delete(proc));
  const p = { proc, stdout: '', stderr: '', handshake: null };
  p.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  p.handshakeRead = new Promise((resolve) => {
    proc.stdout.on('data', (chunk) => {
      p.stdout += chunk.toString();
      const nl = p.stdout.indexOf('\n');
      if (p.handshake === null && nl >= 0) {
        p.handshake = p.stdout.slice(0, nl).split('|');
        resolve(p.handshake);
      }
    });
    p.exited.then(() => resolve(p.handshake));
  });
  proc.stderr.on('data', (chunk) => { p.stderr += chunk.toString(); });
  // The log lines (JSON objects) written to standard error so far.
  // Only whole lines count: the last one may still be arriving.
  p.logRecords = () => p.stderr.split('\n').slice(0, -1).filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  return p;
}

export function derToPem(base64Der) {
  const padded = base64Der + '='.repeat((4 - (base64Der.length % 4)) % 4);
  const lines = padded.match(/.{1,64}/g).join('\n');
  return `-----BEGIN CERTIFICATE-----\n${lines}\n-----END CERTIFICATE-----\n`;
}

// Clients for every service, on one channel to the plugin's socket. With
// `tls` ({ key, cert } of the host) the channel uses mutual TLS and trusts the
// server certificate of the handshake.
export function connect(handshake, tls = null) {
  const [, , network, address, , certField] = handshake;
  assert(network === 'unix', 'network is unix');
  let creds = grpc.credentials.createInsecure();
  const options = { 'grpc.max_receive_message_length': -1 };
  if (tls) {
    creds = grpc.credentials.createSsl(Buffer.from(derToPem(certField)), tls.key ? Buffer.from(tls.key) : null,
                                       tls.cert ? Buffer.from(tls.cert) : null);
    options['grpc.ssl_target_name_override'] = 'localhost';
    options['grpc.default_authority'] = 'localhost';
  }
  const target = `unix:${address}`;
  const make = (Ctor) => new Ctor(target, creds, options);
  return {
    data: make(proto.pluginv2.Data),
    diagnostics: make(proto.pluginv2.Diagnostics),
    resource: make(proto.pluginv2.Resource),
    stream: make(proto.pluginv2.Stream),
    controller: make(proto.plugin.GRPCController),
    stdio: make(proto.plugin.GRPCStdio),
    broker: make(proto.plugin.GRPCBroker),
    health: make(proto.grpc.health.v1.Health),
    reflection: make(proto.grpc.reflection.v1alpha.ServerReflection),
    close() { for (const c of Object.values(this)) if (c instanceof grpc.Client) c.close(); },
  };
}

export function unary(client, method, request, metadata = new grpc.Metadata()) {
  return new Promise((resolve, reject) => {
    client[method](request, metadata, { deadline: Date.now() + 20000 }, (err, resp) => {
      if (err) reject(err); else resolve(resp);
    });
  });
}

// Every message of a server stream, or the stream's error.
export function collect(client, method, request) {
  return new Promise((resolve, reject) => {
    const out = [];
    const call = client[method](request, { deadline: Date.now() + 20000 });
    call.on('data', (m) => out.push(m));
    call.on('error', reject);
    call.on('end', () => resolve(out));
  });
}

export async function listServices(clients) {
  return new Promise((resolve, reject) => {
    const call = clients.reflection.ServerReflectionInfo();
    call.on('data', (m) => {
      call.end();
      resolve(m.list_services_response.service.map((s) => s.name).sort());
    });
    call.on('error', reject);
    call.write({ list_services: '' });
  });
}

// Opens the stdio stream as the host does and gathers its chunks.
export function openStdio(clients) {
  const chunks = [];
  const call = clients.stdio.StreamStdio({});
  call.on('data', (m) => chunks.push(m));
  call.on('error', () => {});
  return { chunks, call };
}

export function pluginContext(overrides = {}) {
  return {
    orgId: 1,
    pluginId: 'vantor-korimo-datasource',
    pluginVersion: '0.1.0',
    user: { login: 'ann', name: 'Ann', email: 'ann@example.com', role: 'Admin' },
    dataSourceInstanceSettings: {
      id: 42, uid: 'ds-42', name: 'Korimo', url: '', jsonData: Buffer.from('{}'),
      decryptedSecureJsonData: {}, lastUpdatedMS: 1700000000000,
    },
    vantorConfig: {},
    userAgent: 'Vantor/10.4.2 (linux; amd64)',
    ...overrides,
  };
}

export function timeRange() {
  const to = Date.now();
  return { fromEpochMS: to - 3600_000, toEpochMS: to };
}

export async function waitFor(cond, what, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('timed out waiting for ' + what);
}

export async function shutdown(p, clients) {
  await unary(clients.controller, 'Shutdown', {}).catch(() => {});
  clients.close();
  return p.exited;
}

// The temporary folders of a run, removed when it ends, failed or not.
const tempDirs = new Set();

// A new folder under the system's temporary folder, named `prefix` and a
// random suffix; run() removes it at its end.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

function removeTempDirs() {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  tempDirs.clear();
}

// Runs named async cases in order and exits non-zero on the first failure.
export async function run(cases) {
  for (const [name, fn] of cases) {
    try {
      await fn();
      console.log(`ok   ${name}`);
    } catch (e) {
      console.log(`FAIL ${name}: ${e.stack ?? e}`);
      // A failed case may leave its plugin running; it must not outlive the test.
      for (const proc of running) proc.kill('SIGKILL');
      removeTempDirs();
      process.exit(1);
    }
  }
  removeTempDirs();
}
