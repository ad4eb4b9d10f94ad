// Renders the node's Swagger UI in headless Chromium and checks that the API
// document loaded: its title shows and no resolver error appears. Keeps a
// screenshot. Only the node's own origin is reachable from the page.
// Usage: node swagger_ui_check.cjs <node base URL> <screenshot path>
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

(async () => {
  const [base, screenshot] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'swagger-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  try {
    const outside = [];
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(base + '/')) return route.continue();
      outside.push(url);
      return route.abort();
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(base + '/swagger-ui', { waitUntil: 'load', timeout: 30000 });
    if (!page.url().endsWith('/swagger-ui/')) throw new Error(`not redirected: ${page.url()}`);
    const title = page.locator('.swagger-ui .info .title');
    await title.waitFor({ timeout: 30000 });
    const titleText = (await title.textContent()) || '';
    if (!titleText.includes('Zanvo Network Chain')) throw new Error(`title: ${titleText}`);
    const models = page.locator('.swagger-ui section.models');
    await models.waitFor({ timeout: 15000 });
    if (!((await models.getAttribute('class')) || '').includes('is-open')) await models.locator('h4 button').click();
    // Open a schema that refers to another one.
    const block = page.locator('#model-BlockResponse');
    await block.waitFor({ timeout: 15000 });
    await block.locator('button.model-box-control').first().click();
    await block.getByText('full_transactions').waitFor({ timeout: 15000 });
    await page.waitForTimeout(500);
    const body = (await page.textContent('body')) || '';
    if (body.includes('Resolver error')) throw new Error('the viewer shows a resolver error');
    const count = await page.locator('.swagger-ui .model-container').count();
    if (count < 19) throw new Error(`only ${count} schemas shown`);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    fs.mkdirSync(path.dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`rendered: "${titleText.trim()}", ${count} schemas, ${outside.length} outside requests blocked`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(`render failed: ${e.message}`);
  process.exit(1);
});
