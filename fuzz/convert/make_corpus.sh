#!/usr/bin/env bash
# Writes the seeds of convert_fuzz into fuzz/convert/corpus/: each is the
# selector byte of its message type followed by the message, encoded with
# protoc from the text form below.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/fuzz/convert/corpus"
mkdir -p "$out"
ctx='pluginContext { orgId: 1 pluginId: "vantor-korimo-datasource" pluginVersion: "0.1.0"
  user { login: "admin" name: "Admin" email: "a@b.c" role: "Admin" }
  dataSourceInstanceSettings { id: 7 uid: "ds" name: "Korimo" url: "http://x"
    jsonData: "{\"services\":{}}" decryptedSecureJsonData { key: "mgmt.token" value: "t" }
    lastUpdatedMS: 1700000000000 apiVersion: "v1" }
  vantorConfig { key: "VT_APP_URL" value: "http://localhost:3000" }
  vantorConfig { key: "VT_CONCURRENT_QUERY_COUNT" value: "4" }
  userAgent: "Vantor/10.4.2 (linux; amd64)" apiVersion: "v1" }'
seed() {  # seed NAME SELECTOR MESSAGE TEXT
  { printf "\\x$(printf %02x "$2")"; protoc --proto_path="$root/proto" --encode="pluginv2.$3" \
      "$root/proto/backend.proto" <<<"$4"; } >"$out/$1"
}
seed query 0 QueryDataRequest "$ctx headers { key: \"X-Id\" value: \"1\" }
  queries { refId: \"A\" maxDataPoints: 100 intervalMS: 1000 timeRange { fromEpochMS: 1 toEpochMS: 2 }
            json: \"{\\\"queryType\\\":\\\"projects\\\"}\" queryType: \"projects\" }
  queries { refId: \"B\" intervalMS: 9223372036854775807 timeRange { fromEpochMS: -9223372036854775808 toEpochMS: 9223372036854775807 } }"
seed query-no-range 0 QueryDataRequest "$ctx queries { refId: \"A\" }"
seed health 1 CheckHealthRequest "$ctx headers { key: \"a\" value: \"b\" }"
seed resource 2 CallResourceRequest "$ctx path: \"spec/query\" method: \"GET\" url: \"/spec/query?x=1\"
  headers { key: \"Accept\" value { values: \"a\" values: \"b\" } } body: \"{}\""
seed subscribe 3 SubscribeStreamRequest "$ctx path: \"stream/a\" data: \"{}\""
seed publish 4 PublishStreamRequest "$ctx path: \"stream/b\" data: \"[1]\""
seed admission 5 AdmissionRequest "$ctx operation: UPDATE kind { group: \"g\" version: \"v\" kind: \"k\" }
  object_bytes: \"{}\" old_object_bytes: \"{}\""
seed conversion 6 ConversionRequest "$ctx uid: \"u\" target_version { group: \"g\" version: \"v2\" }
  objects { raw: \"{}\" content_type: \"application/json\" }"
inner=${ctx#pluginContext \{}
seed context 7 PluginContext "${inner%\}}"
seed context-app 7 PluginContext 'appInstanceSettings { jsonData: "{}" lastUpdatedMS: -1 } userAgent: "Vantor/1.2.3-x (l; a"'
# Counts at the ends of int64, which once overflowed the conversions.
seed regress-interval-limits 0 QueryDataRequest 'pluginContext { orgId: 1 } queries { refId: "A"
  intervalMS: -9223372036854775808 timeRange { fromEpochMS: -9223372036854775808 toEpochMS: 9223372036854775807 } }'
