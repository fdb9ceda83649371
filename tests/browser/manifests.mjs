// SPDX-License-Identifier: MIT
// node manifests.mjs SOURCE_DIR: deploy/kubernetes/relay.yaml validated
// against the Kubernetes API's own schemas (kubernetes-models, from the
// npm registry; it lives here beside the other test packages). Agones'
// kinds have no such package: tests/manifests_test.py checks their fields.
import { readFileSync } from 'node:fs';
import { parseAllDocuments } from 'yaml';
import { Deployment } from 'kubernetes-models/apps/v1/Deployment';
import { Service } from 'kubernetes-models/v1/Service';

const kinds = { Deployment, Service };
const path = `${process.argv[2]}/deploy/kubernetes/relay.yaml`;
let failed = 0;
for (const doc of parseAllDocuments(readFileSync(path, 'utf8'))) {
  const obj = doc.toJS();
  const Kind = kinds[obj.kind];
  if (!Kind) {
    console.log(`FAIL ${obj.kind}: no schema here`);
    failed = 1;
    continue;
  }
  try {
    new Kind(obj).validate();
    console.log(`ok   ${obj.kind} ${obj.metadata.name}`);
  } catch (e) {
    console.log(`FAIL ${obj.kind} ${obj.metadata.name}: ${e.message}`);
    failed = 1;
  }
}
process.exit(failed);
