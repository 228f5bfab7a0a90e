// End-to-end test of the serving layer: a grpc-js host drives a plugin
// process (the serving test plugin, whose instance answers per query) through
// the handshake, the helper services, the plugin protocol and shutdown.
//   node serving_e2e.mjs <plugin executable>
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import grpc from '@grpc/grpc-js';
import {
  assert, assertEq, collect, connect, hostEnv, listServices, openStdio, pluginContext, run,
  shutdown, startPlugin, tempDir, timeRange, unary, waitFor,
} from './host.mjs';

const exe = process.argv[2];
const socketDir = tempDir('vk-e2e-');

function queries(kinds) {
  return kinds.map(([ref, kind]) => ({
    refId: ref, maxDataPoints: 100, intervalMS: 1000, timeRange: timeRange(),
    json: Buffer.from(JSON.stringify({ kind })), queryType: '',
  }));
}

async function startServing(extraEnv = {}) {
  const p = startPlugin(exe, { env: hostEnv({ PLUGIN_UNIX_SOCKET_DIR: socketDir, ...extraEnv }) });
  const hs = await p.handshakeRead;
  assert(hs !== null, `handshake line written (stderr: ${p.stderr})`);
  return { p, hs };
}

await run([
  ['without the magic cookie the process refuses to run', async () => {
    const p = startPlugin(exe, { env: hostEnv({ vantor_plugin_type: undefined }) });
    const { code } = await p.exited;
    assertEq(code, 1, 'exit status');
    assertEq(p.stdout, '', 'standard output');
    assert(p.stderr.includes('This binary is a plugin. These are not meant to be executed directly.\n' +
      'Please execute the program that consumes these plugins, which will\n' +
      'load any plugins automatically\n'), 'the three lines');
  }],

  ['-version prints the version and writes no handshake', async () => {
    const p = startPlugin(exe, { args: ['-version'] });
    const { code } = await p.exited;
    assertEq(code, 0, 'exit status');
    assert(/^\d+\.\d+\.\d+\n$/.test(p.stdout), `version line, got ${JSON.stringify(p.stdout)}`);
  }],

  ['an unknown flag exits with status 2 and the usage', async () => {
    const p = startPlugin(exe, { args: ['-bogus'] });
    const { code } = await p.exited;
    assertEq(code, 2, 'exit status');
    assert(p.stderr.includes('flag provided but not defined: -bogus'), 'message');
    assert(p.stderr.includes('should this run standalone'), 'usage text');
  }],

  ['an unknown socket group ends plugin mode without a handshake', async () => {
    const p = startPlugin(exe, { env: hostEnv({ PLUGIN_UNIX_SOCKET_GROUP: 'no-such-group-vk' }) });
    const { code } = await p.exited;
    assertEq(code, 0, 'exit status');
    assertEq(p.stdout, '', 'no handshake');
    const rec = p.logRecords().find((r) => r['@message'] === 'plugin init error');
    assert(rec && rec.error.startsWith('failed to find gid from "no-such-group-vk"'), 'logged listener error');
  }],

  ['version negotiation and the multiplexing field', async () => {
    for (const [versions, multiplex, wantDiag, wantFields] of [
      ['1', undefined, false, 6], ['x,2', 'false', true, 7]]) {
      const { p, hs } = await startServing({ PLUGIN_PROTOCOL_VERSIONS: versions, PLUGIN_MULTIPLEX_GRPC: multiplex });
      assertEq(hs.slice(0, 3), ['1', '2', 'unix'], 'versions and network');
      assertEq(hs[4], 'grpc', 'transport');
      assertEq(hs.length, wantFields, 'field count');
      if (wantFields === 7) assertEq(hs[6], 'true', 'seventh field');
      assertEq(p.stderr.includes('server sent invalid plugin version "x"'), wantDiag, 'invalid version reported');
      const c = connect(hs);
      const { code } = await shutdown(p, c);
      assertEq(code, 0, 'exit status');
      // Standard error holds only log records, each on a line of its own, besides
      // the version report, which is a line of its own as well.
      const lines = p.stderr.split('\n').slice(0, -1);
      const other = lines.filter((l) => !l.startsWith('{') && l !== 'server sent invalid plugin version "x"');
      assertEq(other, [], 'lines that are not log records');
      for (const l of lines.filter((l) => l.startsWith('{'))) JSON.parse(l);
      const records = p.logRecords();
      assert(records.some((r) => r['@message'] === 'plugin address'), 'the plugin address record');
      const off = records.find((r) => r['@message'] === 'Standalone client mode not enabled');
      assert(off && off['@level'] === 'debug' && off.reason === 'address is empty', 'client check at debug');
    }
  }],

  ['a full session: stdio, health, reflection, calls, faults, interrupt, shutdown', async () => {
    const { p, hs } = await startServing();
    const socket = hs[3];
    assert(socket.startsWith(path.join(socketDir, 'plugin')), 'socket in PLUGIN_UNIX_SOCKET_DIR');
    assert(fs.statSync(socket).isSocket(), 'socket file exists');
    const c = connect(hs);
    const stdio = openStdio(c);

    for (const service of ['plugin', '']) {
      const h = await unary(c.health, 'Check', { service });
      assertEq(h.status, 'SERVING', `health of "${service}"`);
    }
    const services = await listServices(c);
    for (const s of ['grpc.health.v1.Health', 'plugin.GRPCBroker', 'plugin.GRPCController',
      'plugin.GRPCStdio', 'pluginv2.Data', 'pluginv2.Diagnostics', 'pluginv2.Resource', 'pluginv2.Stream']) {
      assert(services.includes(s), `reflection lists ${s}`);
    }
    assert(!services.includes('pluginv2.AdmissionControl'), 'no admission service');

    const health = await unary(c.diagnostics, 'CheckHealth', { pluginContext: pluginContext() });
    assertEq(health.status, 'OK', 'health status');
    assertEq(health.message, 'healthy: Korimo', 'health message');

    const resp = await unary(c.data, 'QueryData', {
      pluginContext: pluginContext(),
      queries: queries([['A', 'ok'], ['B', 'downstream'], ['C', 'nonsense']]),
    });
    assertEq(resp.responses.A.status, 200, 'A status');
    assertEq(resp.responses.A.frames.length, 1, 'A frames');
    assert(resp.responses.A.frames[0].subarray(0, 6).toString() === 'ARROW1', 'A frame is an Arrow file');
    assertEq([resp.responses.B.status, resp.responses.B.error, resp.responses.B.errorSource],
      [503, 'remote answered 503', 'downstream'], 'B');
    assertEq([resp.responses.C.status, resp.responses.C.error, resp.responses.C.errorSource],
      [500, 'unknown kind "nonsense"', ''], 'C');

    // A fault ends its own call only.
    const concurrent = Array.from({ length: 8 }, () => unary(c.data, 'QueryData', {
      pluginContext: pluginContext(), queries: queries([['A', 'ok']]) }));
    const fault = await unary(c.data, 'QueryData', {
      pluginContext: pluginContext(), queries: queries([['P', 'panic']]) }).then(() => null, (e) => e);
    assert(fault !== null, 'the faulting call fails');
    assertEq(fault.code, grpc.status.UNKNOWN, 'fault status');
    assertEq(fault.details, 'panic triggered: test fault in query P', 'fault message');
    for (const r of await Promise.all(concurrent)) assertEq(r.responses.A.status, 200, 'concurrent call');
    // The log line travels through standard error on its own schedule.
    await waitFor(() => p.logRecords().some((r) => r['@message'] === 'panic triggered' && r.stack),
      'fault logged with stack');

    // Standard output and error written after the handshake reach the host in chunks.
    const printed = await collect(c.resource, 'CallResource', { pluginContext: pluginContext(), path: 'print', method: 'GET' });
    assertEq(printed.map((m) => m.body.toString()), ['path=print'], 'resource answer');
    await waitFor(() => {
      const bytes = (ch) => stdio.chunks.filter((m) => m.channel === ch).reduce((n, m) => n + m.data.length, 0);
      return bytes('STDOUT') === 3000 && bytes('STDERR') >= 1500;
    }, 'stdio data');
    assert(stdio.chunks.every((m) => m.data.length > 0 && m.data.length <= 1024), 'chunks of 1..1024 bytes');
    assert(stdio.chunks.filter((m) => m.channel === 'STDOUT').every((m) => /^o+$/.test(m.data.toString())), 'stdout bytes');

    // A stream call on an instance without stream operations.
    const sub = await unary(c.stream, 'SubscribeStream', { pluginContext: pluginContext(), path: 'x' }).then(() => null, (e) => e);
    assertEq([sub?.code, sub?.details], [grpc.status.UNIMPLEMENTED, 'unimplemented'], 'stream call');

    // Metrics through CollectMetrics.
    const metrics = (await unary(c.diagnostics, 'CollectMetrics', {})).metrics.prometheus.toString();
    assert(metrics.includes('vantor_plugin_request_total{endpoint="queryData",status="error",status_source="plugin"}'), 'request counter');

    // An interrupt signal is ignored.
    p.proc.kill('SIGINT');
    await new Promise((r) => setTimeout(r, 200));
    assertEq((await unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING', 'serving after SIGINT');
    await waitFor(() => p.logRecords().some((r) => r['@message'] === 'plugin received interrupt signal, ignoring' && r.count === 1),
      'interrupt logged');

    stdio.call.cancel();
    const { code } = await shutdown(p, c);
    assertEq(code, 0, 'exit status after Shutdown');
    assert(!fs.existsSync(socket), 'socket removed');
  }],

  ['the socket group gets read and write access', async () => {
    const gid = os.userInfo().gid;
    for (const group of [String(gid), execFileSync('id', ['-gn']).toString().trim()]) {
      const { p, hs } = await startServing({ PLUGIN_UNIX_SOCKET_GROUP: group });
      const st = fs.statSync(hs[3]);
      assertEq(st.mode & 0o777, 0o660, `mode with group ${group}`);
      assertEq(st.gid, gid, 'group owner');
      const c = connect(hs);
      assertEq((await unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING', 'serving');
      await shutdown(p, c);
    }
  }],

  ['mutual TLS with a host certificate', async () => {
    const dir = tempDir('vk-tls-');
    const key = path.join(dir, 'host.key'), cert = path.join(dir, 'host.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=vantor-host',
      '-addext', 'extendedKeyUsage=clientAuth', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
    const tls = { key: fs.readFileSync(key, 'utf8'), cert: fs.readFileSync(cert, 'utf8') };
    const { p, hs } = await startServing({ PLUGIN_CLIENT_CERT: tls.cert });
    assert(hs[5].length > 100 && !hs[5].includes('='), 'server certificate in the sixth field, unpadded');
    const c = connect(hs, tls);
    assertEq((await unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING', 'health over mTLS');
    const health = await unary(c.diagnostics, 'CheckHealth', { pluginContext: pluginContext() });
    assertEq(health.status, 'OK', 'call over mTLS');
    // Without a client certificate the plugin refuses the connection.
    const anon = connect(hs, { key: null, cert: null });
    const refused = await unary(anon.health, 'Check', { service: 'plugin' }).then(() => null, (e) => e);
    assert(refused !== null, 'a host without a certificate is refused');
    anon.close();
    // Plain text is refused too.
    const plain = connect(hs);
    assert(await unary(plain.health, 'Check', { service: 'plugin' }).then(() => false, () => true), 'plain text refused');
    plain.close();
    await waitFor(() => p.logRecords().some((r) => r['@message'] === 'configuring server automatic mTLS'), 'mTLS logged');
    const { code } = await shutdown(p, c);
    assertEq(code, 0, 'exit status');
  }],
]);
