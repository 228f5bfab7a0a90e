// End-to-end test of the plugin executable as the host runs it: grpc-js plays
// the host, a local HTTP server plays the Korimo API (VT_KORIMO_API_URL), and
// apache-arrow decodes the frames.
//   node host_e2e.mjs <build/dist/vantor-korimo-datasource/vantor-korimo-datasource>
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import grpc from '@grpc/grpc-js';
import { tableFromIPC } from 'apache-arrow';
import {
  assert, assertEq, collect, connect, hostEnv, openStdio, pluginContext, run, shutdown,
  startPlugin, tempDir, timeRange, unary,
} from './host.mjs';

const exe = process.argv[2];
const TOKEN = 'e2e-token';
const socketDir = tempDir('vk-host-');

const organizations = [
  { id: 'kmo-org-1', name: 'Acme Analytics', slug: 'acme', plan: 'pro', created_at: '2023-03-14T09:26:53Z' },
  { id: 'kmo-org-2', name: 'Northwind Labs', slug: 'northwind', plan: 'free', created_at: '2024-01-08T17:02:11Z' },
];
const functions = [
  { id: 'f1', slug: 'stripe-webhook', name: 'stripe-webhook', status: 'ACTIVE', version: 12 },
  { id: 'f2', slug: 'invoice-pdf', name: 'invoice-pdf', status: 'ACTIVE', version: 4 },
  { id: 'f3', slug: 'nightly', name: 'nightly', status: 'REMOVED', version: 1 },
];
const seen = [];
const api = http.createServer((req, res) => {
  seen.push(`${req.method} ${req.url}`);
  const json = (status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (req.headers.authorization !== `Bearer ${TOKEN}`) return json(401, { message: 'Unauthorized' });
  if (req.url === '/v1/organizations') return json(200, organizations);
  if (req.url === '/v1/projects') return json(200, [{ id: 'pj', ref: 'aq', name: 'billing', status: 'ACTIVE_HEALTHY' }]);
  if (req.url === '/v1/projects/aq/functions') return json(200, functions);
  if (req.url === '/v1/projects/boom/functions') return json(500, { message: 'internal' });
  return json(404, { message: 'not found' });
});
await new Promise((r) => api.listen(0, '127.0.0.1', r));
const apiURL = `http://127.0.0.1:${api.address().port}`;

function dataSource(id, secrets = { 'mgmt.token': TOKEN }, updated = 1700000000000) {
  return pluginContext({
    dataSourceInstanceSettings: {
      id, uid: `ds-${id}`, name: `Korimo ${id}`, url: '',
      jsonData: Buffer.from(JSON.stringify({ services: { mgmt: { server: { id: 'mgmt' }, auth: { id: 'mgmt_bearer' } } } })),
      decryptedSecureJsonData: secrets, lastUpdatedMS: updated,
    },
  });
}
function query(refId, model) {
  return { refId, maxDataPoints: 100, intervalMS: 1000, timeRange: timeRange(), json: Buffer.from(JSON.stringify(model)) };
}
const resource = (c, method, p, body = '') =>
  collect(c.resource, 'CallResource', { pluginContext: dataSource(42), method, path: p, url: `/${p}`, body: Buffer.from(body) });

async function startHost(extraEnv = {}) {
  const p = startPlugin(exe, { env: hostEnv({ PLUGIN_UNIX_SOCKET_DIR: socketDir, VT_KORIMO_API_URL: apiURL, ...extraEnv }) });
  const hs = await p.handshakeRead;
  assert(hs !== null, `handshake line (stderr: ${p.stderr})`);
  return { p, hs };
}

await run([
  ['a host session with the Korimo data source', async () => {
    const { p, hs } = await startHost();
    const c = connect(hs);
    const stdio = openStdio(c);
    assertEq((await unary(c.health, 'Check', { service: 'plugin' })).status, 'SERVING', 'gRPC health');

    // Health checks: valid token, no token.
    const ok = await unary(c.diagnostics, 'CheckHealth', { pluginContext: dataSource(42) });
    assertEq([ok.status, ok.message], ['OK', "health check succeeded for 'List all organizations' query"], 'health with token');
    const noToken = await unary(c.diagnostics, 'CheckHealth', { pluginContext: dataSource(43, {}) });
    assertEq([noToken.status, noToken.message],
      ['ERROR', "health check failed for 'List all organizations' query (error: invalid/empty bearer token)"], 'health without token');
    const badToken = await unary(c.diagnostics, 'CheckHealth', { pluginContext: dataSource(44, { 'mgmt.token': 'wrong' }) });
    assertEq([badToken.status, badToken.message],
      ['ERROR', "health check failed for 'List all organizations' query (status code : 401)"], 'health with a refused token');
    assert(!JSON.stringify(p.logRecords()).includes(TOKEN), 'the token never reaches the log');

    // Panel queries: successes and each kind of error.
    const resp = await unary(c.data, 'QueryData', {
      pluginContext: dataSource(42),
      queries: [
        query('A', { serviceId: 'mgmt', queryType: 'organizations' }),
        query('B', { serviceId: 'mgmt', queryType: 'functions', params: { ref: 'aq' } }),
        query('C', { serviceId: 'mgmt', queryType: 'functions', params: { ref: 'missing' } }),
        query('D', { serviceId: 'mgmt', queryType: 'functions' }),
        query('E', { serviceId: 'mgmt', queryType: 'nosuch' }),
        query('F', { serviceId: 'mgmt', queryType: 'functions', params: { ref: 'boom' } }),
      ],
    });
    const r = resp.responses;
    assertEq([r.A.status, r.A.error, r.A.frames.length], [200, '', 1], 'A');
    const orgs = tableFromIPC(r.A.frames[0]);
    assertEq(orgs.numRows, 2, 'A rows');
    assertEq(orgs.getChild('name').toArray(), ['Acme Analytics', 'Northwind Labs'], 'A names');
    const fns = tableFromIPC(r.B.frames[0]);
    assertEq([r.B.status, fns.numRows], [200, 3], 'B');
    assertEq([r.C.error, r.C.errorSource, r.C.status],
      ['error for query functions with status 404 Not Found from server', 'downstream', 500], 'C: a 404 answer');
    assert(r.D.error.startsWith('error while processing params: '), `D: missing parameter, got ${r.D.error}`);
    assertEq(r.D.errorSource, 'downstream', 'D source');
    assertEq([r.E.error, r.E.errorSource], ['definition not found for query nosuch', ''], 'E: unknown query');
    assertEq([r.F.error, r.F.errorSource], ['error for query functions with status 500 Internal Server Error from server', 'downstream'], 'F');
    for (const ref of ['C', 'D', 'E', 'F']) assertEq(r[ref].frames.length, 1, `${ref} carries the error frame`);
    assert(seen.includes('GET /v1/projects/aq/functions'), 'the API saw the functions call');

    // Every editor resource route.
    const one = async (method, p2, body) => {
      const msgs = await resource(c, method, p2, body);
      assertEq(msgs.length, 1, `one response for ${method} ${p2}`);
      return { code: msgs[0].code, body: msgs[0].body.toString(), headers: msgs[0].headers };
    };
    const ping = await one('GET', 'ping');
    assertEq([ping.code, JSON.parse(ping.body)], [200, { message: 'pong from Korimo' }], 'GET /ping');
    const spec = await one('GET', 'spec');
    assertEq([spec.code, spec.body], [501, ''], 'GET /spec');
    const config = await one('GET', 'spec/config');
    assertEq(config.code, 200, 'GET /spec/config');
    assertEq(JSON.parse(config.body).$defs.queries, {}, 'config spec without queries');
    const qspec = JSON.parse((await one('GET', 'spec/query')).body);
    assertEq(qspec.$defs.queries.functions.params, [], 'query spec params emptied');
    assertEq(qspec.$defs.queries.functions.path, '/v1/projects/{ref}/functions', 'query spec keeps the path');
    const fq = JSON.parse((await one('GET', 'spec/query/functions')).body);
    assertEq(fq.params[0].key, 'ref', 'one query definition in full');
    const unknown = await one('GET', 'spec/query/unknown');
    assertEq([unknown.code, JSON.parse(unknown.body)], [200, { params: null, parsingOptions: {} }], 'unknown query definition');
    const noFetch = await one('POST', 'options/mgmt/functions/ref', '{"params":{}}');
    assertEq([noFetch.code, noFetch.body], [500, 'fetch options definition not found for param `ref`\n'], 'options without fetch options');
    const noService = await one('POST', 'options/nosuch/projects/x', '{"params":{}}');
    assertEq([noService.code, noService.body], [500, 'service client not found for service id `nosuch`\n'], 'options of an unknown service');
    const badBody = await one('POST', 'options/mgmt/projects/x', '');
    assert(badBody.code === 500 && badBody.body.startsWith('error while parsing request body: '), 'options with a bad body');
    const del = await one('DELETE', 'ping');
    assertEq([del.code, del.headers.Allow?.values], [405, ['GET, HEAD']], 'DELETE /ping');
    const missing = await one('GET', 'nope');
    assertEq([missing.code, missing.body.trim()], [404, '404 page not found'], 'unknown route');

    // A stream call: the client offers no stream operations.
    const sub = await unary(c.stream, 'SubscribeStream', { pluginContext: dataSource(42), path: 'live' }).then(() => null, (e) => e);
    assertEq([sub?.code, sub?.details], [grpc.status.UNIMPLEMENTED, 'unimplemented'], 'SubscribeStream');
    const runStream = await collect(c.stream, 'RunStream', { pluginContext: dataSource(42), path: 'live' }).then(() => null, (e) => e);
    assertEq(runStream?.code, grpc.status.UNIMPLEMENTED, 'RunStream');

    // Metrics of the session.
    const metrics = (await unary(c.diagnostics, 'CollectMetrics', {})).metrics.prometheus.toString();
    assert(/plugins_datasource_instances_total 3\b/.test(metrics), 'three data sources built');
    assert(metrics.includes('grpc_server_started_total{grpc_method="QueryData",grpc_service="pluginv2.Data",grpc_type="unary"} 1'),
      'gRPC server metrics');

    stdio.call.cancel();
    const socket = hs[3];
    const { code } = await shutdown(p, c);
    assertEq(code, 0, 'exit status');
    assert(!fs.existsSync(socket), 'socket removed');
  }],

  ['mutual TLS and a socket group', async () => {
    const dir = tempDir('vk-host-tls-');
    const key = path.join(dir, 'host.key'), cert = path.join(dir, 'host.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=vantor-host',
      '-addext', 'extendedKeyUsage=clientAuth', '-addext', 'basicConstraints=critical,CA:TRUE'], { stdio: 'ignore' });
    const tls = { key: fs.readFileSync(key, 'utf8'), cert: fs.readFileSync(cert, 'utf8') };
    const gid = os.userInfo().gid;
    const { p, hs } = await startHost({ PLUGIN_CLIENT_CERT: tls.cert, PLUGIN_UNIX_SOCKET_GROUP: String(gid) });
    const st = fs.statSync(hs[3]);
    assertEq([st.mode & 0o777, st.gid], [0o660, gid], 'socket mode and group');
    const c = connect(hs, tls);
    const resp = await unary(c.data, 'QueryData', {
      pluginContext: dataSource(42), queries: [query('A', { serviceId: 'mgmt', queryType: 'organizations' })] });
    assertEq(tableFromIPC(resp.responses.A.frames[0]).numRows, 2, 'query over mutual TLS');
    const { code } = await shutdown(p, c);
    assertEq(code, 0, 'exit status');
  }],
]);
api.close();
