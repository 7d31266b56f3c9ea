// What the browser test files share: chromium as run.sh wants it, a page on a fresh context
// with its faults gathered, the login, screenshots, and the checks of what a person sees.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the tests through run.sh`);
  return v;
};

// The smallest tap target of a finger, in CSS pixels.
export const FINGER = 44;

// Starts chromium on a fresh user-data-dir of its own in the temporary folder (run.sh points
// TMPDIR into the run's folder); a new context per test keeps the cookies of the tests apart.
export async function launch(shots) {
  mkdirSync(shots, { recursive: true });
  return chromium.launch({
    executablePath: process.env.MV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-proxy-server',
      // nothing but the servers under test: every other host name fails to resolve
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
  });
}

// A page of a new context on `base`, at the viewport `vp`, and the faults it meets: script
// errors, answers of 400 and more (but those of `optional` paths), requests outside `base`.
// A phone on the venue's plain http address has no service worker: none unless `workers`.
export async function openPage(browser, base, vp, { workers = false, optional = ['/getevent'] } = {}) {
  const context = await browser.newContext({
    baseURL: base,
    viewport: vp.viewport,
    isMobile: vp.isMobile,
    hasTouch: vp.hasTouch,
    deviceScaleFactor: vp.deviceScaleFactor,
    locale: 'fr-FR',
    serviceWorkers: workers ? 'allow' : 'block',
  });
  // Room for a loaded machine: a write may wait for a pairing file's lock first.
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const allowed = new Set(optional);
  page.on('console', (m) => {
    if (m.type() === 'error' && !/^Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  page.on('response', (r) => {
    const url = new URL(r.url());
    if (r.status() >= 400 && !allowed.has(url.pathname)) errors.push(`${r.status()} ${url.pathname}`);
  });
  // Any request that leaves the server under test is a fault of the pages.
  page.on('request', (r) => {
    const url = new URL(r.url());
    if (url.origin !== base && url.protocol !== 'data:') errors.push(`request outside the portal: ${r.url()}`);
  });
  return { context, page, errors };
}

export async function signIn(page, user, password) {
  await page.goto('/login');
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(/\/page\/ls/), page.click('button[type=submit]')]);
}

export async function screenshot(page, folder, name, vp) {
  await page.screenshot({ path: join(folder, `${name}-${vp.name}.png`), fullPage: true });
}

// The page fits the screen: nothing makes a phone scroll sideways.
export async function assertNoSideScroll(page) {
  const { scroll, width } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, width: window.innerWidth,
  }));
  assert.ok(scroll <= width, `page is ${scroll}px wide in a ${width}px window`);
}

// The tap targets of the page that are smaller than a finger: links, buttons, text fields,
// and for a check box its label when it has one (the label is what the finger taps).
export async function smallTapTargets(page) {
  return page.evaluate((finger) => {
    const seen = new Set();
    const small = [];
    for (const node of document.querySelectorAll('a[href], button, input, select, textarea, summary')) {
      let target = node;
      if (node.matches('input[type=checkbox], input[type=radio]') && node.closest('label')) target = node.closest('label');
      if (seen.has(target)) continue;
      seen.add(target);
      const style = getComputedStyle(target);
      const box = target.getBoundingClientRect();
      if (style.visibility === 'hidden' || box.width === 0 || box.height === 0) continue;
      if (box.width < finger - 0.5 || box.height < finger - 0.5) {
        const name = (target.innerText || target.value || target.getAttribute('aria-label') || target.tagName).trim();
        small.push(`${target.tagName.toLowerCase()} "${name.slice(0, 30)}" ${Math.round(box.width)}x${Math.round(box.height)}`);
      }
    }
    return small;
  }, FINGER);
}

export async function feed(context, path) {
  const r = await context.request.get(path);
  assert.equal(r.status(), 200, `${path} answers ${r.status()}`);
  return r.json();
}

export const visibleText = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => n.innerText.trim()));

export const normalise = (t) => t.replace(/\s+/g, ' ').trim();

// How a person types a name: no accents, lower case.
export const fold = (t) => t.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
