// Validates the node's API document with an independent OpenAPI parser.
// Usage: node swagger_parser_check.cjs <document URL>
const SwaggerParser = require('@apidevtools/swagger-parser');

(async () => {
  const url = process.argv[2];
  const response = await fetch(url, { signal: AbortSignal.timeout(10000) });
  if (!response.ok) throw new Error(`GET ${url}: ${response.status}`);
  const document = await response.json();
  const api = await SwaggerParser.validate(document);
  const names = Object.keys(api.components.schemas);
  console.log(`valid: ${api.info.title} ${api.info.version}, ${names.length} schemas`);
})().catch((e) => {
  console.error(`invalid: ${e.message}`);
  process.exit(1);
});
