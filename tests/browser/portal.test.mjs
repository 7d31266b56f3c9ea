// The portal pages in a real browser, at phone and desktop width, against mirvane serving
// the demo event that run.sh generated. Assertions are on what a person sees: names,
// boards, results, standings, the announcement, the login messages.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  env, launch, openPage, signIn, screenshot, assertNoSideScroll, smallTapTargets, feed, visibleText, normalise, fold,
} from './kit.mjs';

const BASE = env('MV_BASE_URL');
const USER = env('MV_USER');
const PASSWORD = env('MV_PASSWORD');
const EVENT_DIR = env('MV_EVENT_DIR');
// The event's name, holding markup, quotes and an ampersand (run.sh writes it).
const EVENT_NAME = env('MV_EVENT_NAME');
const SHOTS = env('MV_SHOTS');
const ANNOUNCEMENT = readFileSync(join(EVENT_DIR, 'annonce.txt'), 'utf8').trim();
// Ticks the Pause box of the server's control window (run.sh sets it when there is one).
const PAUSE_TOOL = process.env.MV_PAUSE_TOOL;
const PAUSE_TEXT = 'Pause : les résultats reviendront dans un instant';

const VIEWPORTS = [
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 },
  { name: 'desktop', viewport: { width: 1280, height: 860 }, isMobile: false, hasTouch: false, deviceScaleFactor: 1 },
];

let browser;

before(async () => {
  browser = await launch(SHOTS);
});

after(async () => {
  await browser?.close();
});

// The event document is optional: without it the standings page works from the feed.
const newPage = (vp) => openPage(browser, BASE, vp);
const login = (page) => signIn(page, USER, PASSWORD);
const shot = (page, name, vp) => screenshot(page, SHOTS, name, vp);

// What a board's result looks like on the page.
// The result entries of the event's audit log, oldest first.
const auditEntries = () => {
  const log = join(EVENT_DIR, 'mv.log');
  return (existsSync(log) ? readFileSync(log, 'utf8') : '').split('\n').filter((l) => l.includes(' saisie, '));
};
const shownResult = (res) => (res ? res.replace(/X/g, '½').replace(/H/g, '½') : '…');

// The boards on the page match the rows of the feed, one for one and in order.
async function assertBoardsMatchFeed(page, data) {
  const boards = page.locator('#echiquiers > li');
  await boards.first().waitFor({ state: 'visible' });
  assert.equal(await boards.count(), data.length, 'one board per row of the feed');
  const nums = await visibleText(page.locator('#echiquiers > li .num'));
  const whites = await visibleText(page.locator('#echiquiers > li .joueur.b .nom'));
  const blacks = await visibleText(page.locator('#echiquiers > li .joueur.n .nom'));
  const results = await visibleText(page.locator('#echiquiers > li .res'));
  data.forEach((row, i) => {
    assert.equal(nums[i], String(row.NUM), `board number of row ${i}`);
    assert.equal(normalise(whites[i]), normalise(row.p1.name), `White of board ${row.NUM}`);
    const black = row.p2.name === 'EXEMPT' ? 'Exempt' : row.p2.name;
    assert.equal(normalise(blacks[i]), normalise(black), `Black of board ${row.NUM}`);
    assert.equal(results[i], shownResult(row.RES), `result of board ${row.NUM}`);
  });
}

for (const vp of VIEWPORTS) {
  describe(`at ${vp.name} width`, () => {
    test('login: refused with a wrong password, then logged in, then logged out', async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        // a protected page sends an unknown browser to the login page
        await page.goto('/page/home');
        assert.match(page.url(), /\/login$/);
        await page.locator('#username').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#message').isVisible(), false, 'no message before a login');
        await shot(page, 'login', vp);

        await page.fill('#username', USER);
        await page.fill('#password', PASSWORD + 'x');
        await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
        assert.match(page.url(), /\/login$/);
        const refused = page.locator('#message');
        assert.ok(await refused.isVisible(), 'the refusal is shown');
        assert.match(await refused.innerText(), /auth NOK/);
        assert.match(await refused.innerText(), /incorrect/);
        assert.equal((await context.cookies()).some((c) => c.name === 'zjeton'), false, 'no token after a refusal');
        await shot(page, 'login-refused', vp);

        await login(page);
        assert.equal(await page.locator('main h1').innerText(), 'Classements');
        assert.ok((await context.cookies()).some((c) => c.name === 'zjeton'), 'token cookie after the login');

        await page.goto('/login');
        assert.match(await page.locator('#message').innerText(), new RegExp(`Hello ${USER}`));
        assert.ok(await page.locator('#connecte').isVisible(), 'logged in: continue and log out offered');

        await page.goto('/page/home');
        assert.match(page.url(), /\/page\/home$/, 'logged in: the home page is served');

        await page.goto('/login');
        await Promise.all([page.waitForURL(/\/login$/), page.click('#connecte a[href="/logout"]')]);
        assert.equal((await context.cookies()).some((c) => c.name === 'zjeton'), false, 'token cookie deleted');
        await page.goto('/page/home');
        assert.match(page.url(), /\/login$/, 'logged out: protected again');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test('home page: event, announcement, portal address and one card per tournament', async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        await login(page);
        await page.goto('/page/home');
        const first = await feed(context, '/mod/ronde.tbl/');
        const cards = page.locator('#tournois-liste > li.carte');
        await cards.first().waitFor({ state: 'visible' });
        assert.equal(await cards.count(), first.extra.length, 'one card per tournament of the event');
        assert.equal(await page.locator('.bar .brand').innerText(), EVENT_NAME);

        const banner = page.locator('#annonce');
        await banner.waitFor({ state: 'visible' });
        assert.equal(normalise(await banner.locator('.annonce-texte').innerText()), normalise(ANNOUNCEMENT),
          'the announcement is shown as text, markup included');
        assert.equal(await banner.locator('b').count(), 0, 'markup of the announcement is not interpreted');

        assert.equal(await page.locator('a.adresse').innerText(), `${BASE}/`);

        for (const t of first.extra) {
          const f = await feed(context, `/mod/ronde.tbl/${encodeURIComponent(t.Title)}/`);
          const card = page.locator(`#tournois-liste > li[data-trn="${t.Title}"]`);
          await card.locator('h3', { hasText: f.info.Nom }).waitFor({ state: 'visible' });
          const done = f.data.filter((r) => r.RES).length;
          const expected = `Ronde ${f.info.cur_ronde} / ${f.info.NbrRondes} · ${done} / ${f.data.length} résultats`;
          await card.locator('.etat-ronde', { hasText: expected }).waitFor({ state: 'visible' });
        }
        assert.equal(await page.locator('details.info-technique').isVisible(), true);
        await assertNoSideScroll(page);
        await shot(page, 'home', vp);

        // the start-up information of the server, in full on the information page
        await page.goto('/page/info');
        assert.ok((await page.locator('#info-serveur').innerText()).includes(`event_name:${EVENT_NAME}`));
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test('pairing page: the boards of the current round, a name found with the filter', async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        await login(page);
        await page.goto('/pairing/0?t=OPEN');
        const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
        await assertBoardsMatchFeed(page, f.data);
        assert.equal(await page.locator('#ronde-titre').innerText(),
          `${f.info.Nom} – Ronde ${f.info.cur_ronde} / ${f.info.NbrRondes}`);
        assert.equal(await page.locator('#rondes-nav [aria-current=page]').innerText(), String(f.info.cur_ronde));
        await assertNoSideScroll(page);
        await shot(page, 'pairing', vp);

        // a player looks for his name, typed without accents and in lower case
        const row = f.data[Math.floor(f.data.length / 2)];
        const surname = row.p2.name.split(' ')[0];
        const typed = fold(surname);
        await page.fill('#filtre', typed);
        const wanted = f.data.filter((r) => [r.p1.name, r.p2.name].some((n) => fold(n).includes(typed)));
        const shown = page.locator('#echiquiers > li');
        assert.equal(await shown.count(), wanted.length, 'only the boards with that name');
        assert.deepEqual(await visibleText(page.locator('#echiquiers > li .num')), wanted.map((r) => String(r.NUM)));
        assert.equal(normalise(await page.locator(`#echiquiers > li[data-board="${row.NUM}"] mark`).innerText()).toLowerCase(),
          surname.toLowerCase(), 'the name is highlighted');
        await shot(page, 'pairing-filter', vp);

        // the search is remembered for the next visit (next round)
        await page.goto('/pairing/1?t=OPEN');
        assert.equal(await page.inputValue('#filtre'), typed);
        await page.fill('#filtre', '');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test('round page: the boards of its feed, without login, refreshed by the page period', async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        const requested = [];
        page.on('request', (r) => requested.push(new URL(r.url()).pathname));
        await page.goto('/mod/ronde.page/OPEN/');
        assert.match(page.url(), /\/mod\/ronde\.page\/OPEN\/$/, 'no login asked');
        const jsonUri = await page.locator('#page-ronde').getAttribute('data-feed');
        assert.equal(jsonUri.trim(), '/mod/ronde.tbl/OPEN/0');
        const f = await feed(context, jsonUri.trim());
        await assertBoardsMatchFeed(page, f.data);
        await page.locator('#annonce').waitFor({ state: 'visible' });

        // the tabs lead to the other tournaments' round pages
        const tabs = await page.locator('#tournois a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
        assert.deepEqual(tabs, f.extra.map((t) => `/mod/ronde.page/${t.Title}/`));
        await assertNoSideScroll(page);
        await shot(page, 'round', vp);

        // the feed is read again every page_refresh seconds (3 in this event), without reload
        const before = requested.filter((p) => p === jsonUri.trim()).length;
        await page.waitForTimeout(7000);
        const after = requested.filter((p) => p === jsonUri.trim()).length;
        assert.ok(after - before >= 2, `feed read ${after - before} times in 7 s`);
        assert.equal(requested.filter((p) => p.startsWith('/mod/ronde.page')).length, 1, 'no page reload');

        // a player without the login has no entry switch; an arbiter's every tap target, the
        // result buttons of the entry mode included, fits a finger
        assert.equal(await page.locator('#mode-arbitre').isVisible(), false, 'no entry switch without the login');
        if (vp.name === 'phone') {
          await login(page);
          await page.goto('/mod/ronde.page/OPEN/');
          await page.check('#mode-arbitre');
          await page.locator('#echiquiers .saisie button').first().waitFor({ state: 'visible' });
          assert.deepEqual(await smallTapTargets(page), [], 'tap targets smaller than a finger');
          await page.uncheck('#mode-arbitre');
        }

        // another tournament and round through the round links
        await page.goto('/mod/ronde.page/FERME/1');
        const f1 = await feed(context, '/mod/ronde.tbl/FERME/1');
        await assertBoardsMatchFeed(page, f1.data);
        assert.equal(await page.locator('#tournois a[aria-current=page]').innerText(), 'FERME');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });

    test('standings: every player of the last round, best first, own row found', async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        await login(page);
        // Accession is accelerated: its points texts carry "+1", which must not count
        for (const id of ['OPEN', 'Accession', 'FERME']) {
          await page.goto(`/page/ls?t=${id}`);
          const f = await feed(context, `/mod/ronde.tbl/${id}/`);
          const rows = page.locator('table.classement tbody tr');
          await rows.first().waitFor({ state: 'visible' });
          // before the round while it is in progress, after it once every result is in
          const complete = f.data.every((r) => /^[^-]+-[^-]+$/.test(r.RES));
          const won = { '1': 1, 'X': 0.5, 'H': 0.5 };
          const expected = f.data.flatMap((r) => [[r.p1, 0], [r.p2, 1]]
            .filter(([p]) => p.name !== 'EXEMPT')
            .map(([p, side]) => ({
              name: p.name,
              pts: parseFloat(String(p.Pts).split('+')[0]) + (complete ? (won[r.RES.split('-')[side]] || 0) : 0),
            })));
          assert.equal(await rows.count(), expected.length, `${id}: one row per player of the round`);
          const ranks = await visibleText(page.locator('table.classement tbody td:nth-child(1)'));
          assert.deepEqual(ranks, expected.map((_, i) => String(i + 1)), `${id}: ranks 1, 2, 3...`);
          const names = (await visibleText(page.locator('table.classement tbody td:nth-child(2)'))).map(normalise);
          const points = (await visibleText(page.locator('table.classement tbody td:nth-child(4)')))
            .map((t) => Number(t.replace('½', '.5').replace(/^\./, '0.')));
          points.forEach((p, i) => {
            assert.ok(!Number.isNaN(p), `${id}: points of row ${i + 1} read as a number`);
            if (i) assert.ok(points[i - 1] >= p, `${id}: row ${i} (${points[i - 1]}) before row ${i + 1} (${p})`);
          });
          const byName = new Map(expected.map((e) => [normalise(e.name), e.pts]));
          names.forEach((n, i) => assert.equal(points[i], byName.get(n), `${id}: points of ${n}`));
          const when = complete ? 'après' : 'avant';
          assert.match(await page.locator('#classement-titre').innerText(), new RegExp(`${when} la ronde ${f.info.cur_ronde}$`));
          await assertNoSideScroll(page);
          await shot(page, `standings-${id}`, vp);
        }

        const f = await feed(context, '/mod/ronde.tbl/OPEN/');
        await page.goto('/page/ls?t=OPEN');
        await page.locator('table.classement tbody tr').first().waitFor({ state: 'visible' });
        const someone = f.data[f.data.length - 1].p1.name;
        await page.fill('#filtre', fold(someone));
        const found = page.locator('table.classement tbody tr.trouve');
        assert.equal(await found.count(), 1);
        assert.equal(normalise(await found.locator('td.nom').innerText()), normalise(someone));
        await page.fill('#filtre', '');
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  });
}

describe('content from outside', () => {
  const annonce = join(EVENT_DIR, 'annonce.txt');

  test('the announcement follows its file: changed, disabled by "#", back', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[0]);
    try {
      await page.goto('/mod/ronde.page/OPEN/');
      const text = page.locator('#annonce .annonce-texte');
      await text.waitFor({ state: 'visible' });
      const cases = [
        { file: 'Appariements affichés.\nRonde 7 à 9h.', shown: 'Appariements affichés.\nRonde 7 à 9h.' },
        { file: '# Pas d\'annonce pour le moment', shown: null },
        { file: ANNOUNCEMENT + '\n', shown: ANNOUNCEMENT },
      ];
      for (const c of cases) {
        writeFileSync(annonce, c.file);
        // the next refresh of the page picks it up
        if (c.shown === null) {
          await page.locator('#annonce').waitFor({ state: 'hidden', timeout: 10000 });
        } else {
          await page.waitForFunction((want) => {
            const box = document.querySelector('#annonce');
            return !box.hidden && box.querySelector('.annonce-texte').innerText.trim() === want;
          }, c.shown, { timeout: 10000 });
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      writeFileSync(annonce, ANNOUNCEMENT + '\n');
      await context.close();
    }
  });

  test('markup in the address stays text in the page', async () => {
    const { context, page } = await newPage(VIEWPORTS[1]);
    const payload = encodeURIComponent('"><img src=x onerror="window.__pwn=1">');
    const cases = [
      { url: `/pairing/1${payload}`, what: 'round of the pairing page', page: '#vue-ronde' },
      { url: `/page/home/${payload}`, what: 'rest of a page address', page: '#tournois-liste' },
      { url: `/mod/ronde.page/OPEN${payload}/1`, what: 'tournament of the round page', page: '#vue-ronde' },
    ];
    try {
      await login(page);
      for (const c of cases) {
        await page.goto(c.url);
        await page.waitForLoadState('load');
        assert.ok(await page.locator(c.page).isVisible(), `${c.what}: the page is served`);
        assert.equal(await page.locator('img').count(), 0, `${c.what}: no image made from the address`);
        assert.equal(await page.evaluate(() => window.__pwn), undefined, `${c.what}: nothing of the address ran`);
      }
    } finally {
      await context.close();
    }
  });

  test('the event\'s name holding markup is shown as written on every page', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[1]);
    // The round views put the round in the title once their feed has come.
    const pages = [['/login', true], ['/page/home', true], ['/page/ls', true], ['/page/pointage', true],
      ['/page/info', true], ['/pairing/0', false], ['/mod/ronde.page/OPEN/', false]];
    try {
      await login(page);
      for (const [url, titled] of pages) {
        await page.goto(url);
        await page.waitForLoadState('load');
        assert.equal(await page.locator('.bar .brand').innerText(), EVENT_NAME, `${url}: the name in the bar`);
        if (titled) assert.ok((await page.title()).endsWith(` · ${EVENT_NAME}`), `${url}: the name in the title`);
        assert.equal(await page.locator('img, .bar script').count(), 0, `${url}: no element made from the name`);
        assert.equal(await page.evaluate(() => window.__pwn), undefined, `${url}: nothing of the name ran`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('a name holding markup is shown as text on the round page', async () => {
    const file = join(EVENT_DIR, 'open.zedu');
    const f0 = JSON.parse(execFileSync('sqlite3', ['-json', file,
      "select Ref, Nom from joueur where Nom <> 'EXEMPT' order by Ref limit 1"]).toString())[0];
    const hostile = 'ZORRO<img src=x onerror="window.__pwn=1"><script>window.__pwn=2</script>';
    execFileSync('sqlite3', [file, `update joueur set Nom = '${hostile.replace(/'/g, "''")}' where Ref = ${f0.Ref}`]);
    const { context, page, errors } = await newPage(VIEWPORTS[1]);
    try {
      await page.goto('/mod/ronde.page/OPEN/');
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      const row = f.data.find((r) => r.p1.name.startsWith('ZORRO') || r.p2.name.startsWith('ZORRO'));
      assert.ok(row, 'the renamed player is on a board of the round');
      const name = page.locator('#echiquiers .nom', { hasText: 'ZORRO<img' });
      await name.waitFor({ state: 'visible' });
      assert.ok((await name.innerText()).includes('<script>window.__pwn=2</script>'), 'the markup shows as text');
      assert.equal(await page.locator('#echiquiers img, #echiquiers script').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwn), undefined, 'nothing of the name ran');
      await page.fill('#filtre', 'zorro<img');
      assert.equal(await page.locator('#echiquiers > li').count(), 1);
      await page.fill('#filtre', '');
      assert.deepEqual(errors, []);
    } finally {
      execFileSync('sqlite3', [file, `update joueur set Nom = '${f0.Nom.replace(/'/g, "''")}' where Ref = ${f0.Ref}`]);
      await context.close();
    }
  });
});

// Result entry and check-in write into the pairing files of the generated event.

describe('arbiter pages', () => {
  test('result entry on the round page: first result, correction, removal', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[1]);
    const file = join(EVENT_DIR, 'open.zedu');
    page.on('dialog', (d) => d.accept());
    try {
      await login(page);
      await page.goto('/mod/ronde.page/OPEN/');
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      const row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
      assert.ok(row, 'the round in progress has a board without result');
      await page.check('#mode-arbitre');
      const column = `Rd${String(f.info.cur_ronde).padStart(2, '0')}Res`;
      const codes = () => JSON.parse(execFileSync('sqlite3', ['-json', file,
        `select Ref, ${column} as code from joueur where Ref in (${Number(row.Ref1)}, ${Number(row.Ref2)}) order by Ref`])
        .toString()).map((r) => r.code);
      const before = codes();
      const entries = auditEntries().length;
      const board = () => page.locator(`#echiquiers > li[data-board="${row.NUM}"]`);
      const steps = [
        { button: '1-0', res: '1-0' },
        { button: '½-½', res: 'X-X' },
        { button: 'Effacer', res: '' },
      ];
      for (const s of steps) {
        await board().locator('.saisie button', { hasText: s.button }).click();
        await board().locator('.msg', { hasText: 'Résultat enregistré.' }).waitFor({ state: 'visible' });
        assert.equal(await board().locator('.res').innerText(), shownResult(s.res));
        const now = (await feed(context, '/mod/ronde.tbl/OPEN/0')).data.find((r) => r.NUM === row.NUM);
        assert.equal(now.RES, s.res, `the pairing file holds ${s.res || 'no result'}`);
        if (s.button === '1-0') {
          await shot(page, 'round-entry', VIEWPORTS[1]);
          const after = codes();
          assert.equal(after.length, 2);
          assert.notDeepEqual(after, before, 'both players got their codes');
          assert.notEqual(after[0], after[1], 'a decisive result gives the two players different codes');
        }
      }
      assert.deepEqual(codes(), before, 'removing the result gives both players their earlier codes');
      const audit = auditEntries();
      assert.equal(audit.length, entries + steps.length, 'one audit entry per write');
      assert.ok(audit.slice(-steps.length).every((l) => l.includes(', ' + USER.padEnd(15) + ' saisie, ')), 'entries name the arbiter');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('an entry\'s notice stays through the reloads, and a feed answer older than the entry does not undo it', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[1]);
    page.on('dialog', (d) => d.accept());
    let row;
    let round;
    let release = () => {};
    try {
      await login(page);
      await page.goto('/mod/ronde.page/OPEN/');
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
      round = f.info.cur_ronde;
      assert.ok(row, 'the round in progress has a board without result');
      await page.check('#mode-arbitre');
      const board = page.locator(`#echiquiers > li[data-board="${row.NUM}"]`);
      await board.locator('.saisie button').first().waitFor({ state: 'visible' });

      // The next reload of the page is answered from the file as it was before the entry,
      // and that answer reaches the page only once the entry is shown.
      const released = new Promise((r) => { release = r; });
      let held;
      let fetched;
      const heldRead = new Promise((r) => { fetched = r; });
      await page.route('**/mod/ronde.tbl/**', async (route) => {
        if (held) return route.continue();
        held = route.request();
        const response = await route.fetch();
        fetched();
        await released;
        await route.fulfill({ response });
      });
      await heldRead;
      await board.locator('.saisie button', { hasText: '1-0' }).click();
      await board.locator('.msg', { hasText: 'Résultat enregistré.' }).waitFor({ state: 'visible' });
      assert.equal(await board.locator('.res').innerText(), shownResult('1-0'));

      const finished = page.waitForEvent('requestfinished', (r) => r === held);
      release();
      await finished;
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      assert.equal(await board.locator('.res').innerText(), shownResult('1-0'), 'the older answer is not shown');

      // a reload later, the board shows the file and still says what the entry did
      const shownAt = await page.locator('#maj').innerText();
      await page.waitForFunction((t) => document.getElementById('maj').textContent !== t, shownAt);
      assert.equal(await board.locator('.res').innerText(), shownResult('1-0'));
      assert.equal(await board.locator('.msg').innerText(), 'Résultat enregistré.');

      await board.locator('.saisie button', { hasText: 'Effacer' }).click();
      await board.locator('.msg', { hasText: 'Résultat enregistré.' }).waitFor({ state: 'visible' });
      assert.equal(await board.locator('.res').innerText(), shownResult(''));
      row = undefined;
      assert.deepEqual(errors, []);
    } finally {
      release();
      if (row) await enterFromPage(page, 'ronde.force', row, round, '0-0').catch(() => {});
      await context.close();
    }
  });

  test('a result link opened from outside the portal writes nothing; the round page still does', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[1]);
    const file = join(EVENT_DIR, 'open.zedu');
    page.on('dialog', (d) => d.accept());
    let row;
    let round;
    try {
      await login(page);
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
      round = f.info.cur_ronde;
      assert.ok(row, 'the round in progress has a board without result');
      const column = `Rd${String(round).padStart(2, '0')}Res`;
      const codes = () => execFileSync('sqlite3', [file,
        `select ${column} from joueur where Ref in (${Number(row.Ref1)}, ${Number(row.Ref2)}) order by Ref`]).toString();
      const before = codes();
      const entries = auditEntries().length;

      // The address as a chat or mail program opens it, the login cookie with it.
      const link = `/mod/ronde.force?Ref1=${encodeURIComponent(row.Ref1)}&Ref2=${encodeURIComponent(row.Ref2)}` +
        `&TrnID=OPEN&rnd=${encodeURIComponent(round)}&result=0-1`;
      const answer = await page.goto(link);
      assert.equal((await answer.request().allHeaders())['sec-fetch-site'], 'none', 'a navigation from no page');
      assert.equal(answer.status(), 403);
      assert.match(await page.locator('body').innerText(), /écriture refusée/);
      assert.deepEqual(errors.splice(0), ['403 /mod/ronde.force']);
      assert.equal(codes(), before, 'nothing written by the link');
      assert.equal(auditEntries().length, entries, 'no audit entry for the link');
      const unchanged = (await feed(context, '/mod/ronde.tbl/OPEN/0')).data.find((r) => r.NUM === row.NUM);
      assert.equal(unchanged.RES, row.RES);

      // The same result from the round page's own buttons is written.
      await page.goto('/mod/ronde.page/OPEN/');
      await page.check('#mode-arbitre');
      const board = page.locator(`#echiquiers > li[data-board="${row.NUM}"]`);
      for (const s of [{ button: '0-1', res: '0-1' }, { button: 'Effacer', res: '' }]) {
        await board.locator('.saisie button', { hasText: s.button }).click();
        await board.locator('.msg', { hasText: 'Résultat enregistré.' }).waitFor({ state: 'visible' });
        const now = (await feed(context, '/mod/ronde.tbl/OPEN/0')).data.find((r) => r.NUM === row.NUM);
        assert.equal(now.RES, s.res, `the pairing file holds ${s.res || 'no result'}`);
      }
      assert.equal(auditEntries().length, entries + 2, 'one audit entry per write of the page');
      assert.equal(codes(), before);
      row = undefined;
      assert.deepEqual(errors, []);
    } finally {
      // A result left by a failed run is taken back, as the page would.
      if (row) await enterFromPage(page, 'ronde.force', row, round, '0-0').catch(() => {});
      await context.close();
    }
  });

  test('check-in page: players of every tournament, one checked in and out again', async () => {
    for (const vp of VIEWPORTS) {
      const { context, page, errors } = await newPage(vp);
      try {
        await login(page);
        const list = await feed(context, '/get_olist/');
        // A pairing file busy at that moment leaves its players out of one answer: the page
        // is checked against the list it was sent.
        const sent = page.waitForResponse((r) => new URL(r.url()).pathname === '/get_olist/');
        await page.goto('/page/pointage');
        const served = await (await sent).json();
        const rows = page.locator('table.pointage tbody tr');
        await rows.first().waitFor({ state: 'visible' });
        assert.equal(await rows.count(), served.data.length, 'one row per player the page was sent');
        // the whole list fits the screen: nothing scrolls sideways, not even inside the table
        const inner = await page.locator('#liste-pointage').evaluate((b) => ({ scroll: b.scrollWidth, width: b.clientWidth }));
        assert.ok(inner.scroll <= inner.width, `the list is ${inner.scroll}px wide in a ${inner.width}px box`);
        await assertNoSideScroll(page);
        const player = list.data.find((r) => !r.Pointe && r.Club) || list.data.find((r) => r.Club);
        assert.ok(player, 'a player with a club');
        const name = `${player.Nom} ${player.Prenom}`.trim();
        await page.fill('#filtre', fold(name));
        const mine = page.locator('table.pointage tbody tr', { hasText: player.Nom });
        assert.ok(await mine.count() >= 1);
        // tournament, rating and club are on screen, under the name on a phone
        const shown = normalise(await mine.first().innerText());
        for (const piece of [player.TrnID, String(player.Club).trim()]) assert.ok(shown.includes(normalise(piece)), `${piece} in "${shown}"`);
        assert.deepEqual(await smallTapTargets(page), [], 'tap targets smaller than a finger');
        await shot(page, 'checkin', vp);
        const box = mine.first().locator('input[type=checkbox]');
        const was = await box.isChecked();
        await box.click();
        await page.waitForFunction((want) => {
          const b = document.querySelector('table.pointage tbody tr input[type=checkbox]');
          return b && !b.disabled && b.checked === want;
        }, !was);
        const again = (await feed(context, '/get_olist/')).data.find((r) => r.Ref === player.Ref && r.TrnID === player.TrnID);
        assert.equal(Boolean(again.Pointe), !was, 'the flag is stored');
        await box.click();
        await page.waitForFunction((want) => {
          const b = document.querySelector('table.pointage tbody tr input[type=checkbox]');
          return b && !b.disabled && b.checked === want;
        }, was);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });
});

// What a phone moves over the venue's air: a reload asks only whether the page and its files
// changed, and the page's polls, revalidated, still show a result entered between two of them.
// The statuses are read as they came from the network (a revalidated answer reaches the page
// as the cached 200).

// Each request of the page by path: its status on the network, whether the cache served it,
// the bytes it moved.
async function networkLog(context, page) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const byId = new Map();
  const entry = (id) => byId.get(id) || byId.set(id, {}).get(id);
  cdp.on('Network.requestWillBeSent', (e) => { entry(e.requestId).path = new URL(e.request.url).pathname; });
  cdp.on('Network.requestServedFromCache', (e) => { entry(e.requestId).cached = true; });
  cdp.on('Network.responseReceived', (e) => { if (e.response.fromDiskCache) entry(e.requestId).cached = true; });
  cdp.on('Network.responseReceivedExtraInfo', (e) => { entry(e.requestId).status = e.statusCode; });
  cdp.on('Network.loadingFinished', (e) => { entry(e.requestId).bytes = e.encodedDataLength; });
  return {
    of: (path) => [...byId.values()].filter((r) => r.path === path),
    clear: () => byId.clear(),
  };
}

// A result sent as the round page sends it: a fetch from the arbiter's page, its own origin.
function enterFromPage(page, route, row, round, result) {
  const url = `/mod/${route}?Ref1=${encodeURIComponent(row.Ref1)}&Ref2=${encodeURIComponent(row.Ref2)}` +
    `&TrnID=OPEN&rnd=${encodeURIComponent(round)}&result=${result}`;
  return page.evaluate((u) => fetch(u, { credentials: 'same-origin' }).then((r) => r.json()), url);
}

describe('on the venue air', () => {
  test('a reload of the round page revalidates it and takes its static files from the cache', async () => {
    const { context, page, errors } = await newPage(VIEWPORTS[0]);
    try {
      await page.goto('/mod/ronde.page/OPEN/');
      await assertBoardsMatchFeed(page, (await feed(context, '/mod/ronde.tbl/OPEN/0')).data);
      const log = await networkLog(context, page);
      await page.reload();
      await assertBoardsMatchFeed(page, (await feed(context, '/mod/ronde.tbl/OPEN/0')).data);
      const [doc] = log.of('/mod/ronde.page/OPEN/');
      assert.equal(doc?.status, 304, 'the page is revalidated and answered 304');
      assert.ok(doc.bytes < 1500, `the page's 304 moved ${doc.bytes} bytes`);
      for (const path of ['/rc/mirvane.css', '/rc/mirvane.zlair3.js']) {
        const seen = log.of(path);
        assert.ok(seen.length >= 1, `${path} is loaded again`);
        for (const r of seen) {
          assert.ok(r.cached || r.status === 304, `${path}: ${r.status} from the network`);
          if (!r.cached) assert.ok(r.bytes < 1500, `${path}: ${r.bytes} bytes for a 304`);
        }
      }
      assert.ok(await page.evaluate(() => getComputedStyle(document.querySelector('header.bar')).display !== 'inline'),
        'the style sheet applies after the reload');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the round page shows a result entered between two of its polls', async () => {
    const phone = await newPage(VIEWPORTS[0]);
    const arbiter = await newPage(VIEWPORTS[1]);
    const path = '/mod/ronde.tbl/OPEN/0';
    let row;
    let round;
    try {
      const log = await networkLog(phone.context, phone.page);
      await phone.page.goto('/mod/ronde.page/OPEN/');
      const f = await feed(phone.context, path);
      await assertBoardsMatchFeed(phone.page, f.data);
      row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
      round = f.info.cur_ronde;
      assert.ok(row, 'the round in progress has a board without result');
      // The page's polls (every 3 s in this event) of an unchanged feed are answered 304.
      const deadline = Date.now() + 15000;
      while (!log.of(path).some((r) => r.status === 304) && Date.now() < deadline) await phone.page.waitForTimeout(500);
      assert.ok(log.of(path).some((r) => r.status === 304), `feed statuses: ${log.of(path).map((r) => r.status)}`);

      await login(arbiter.page);
      const entry = await enterFromPage(arbiter.page, 'ronde.update', row, round, '1-0');
      assert.deepEqual(entry, { v1: '1', data: {} });
      log.clear();
      const board = phone.page.locator(`#echiquiers > li[data-board="${row.NUM}"] .res`);
      await board.filter({ hasText: shownResult('1-0') }).waitFor({ state: 'visible', timeout: 15000 });
      assert.ok(log.of(path).some((r) => r.status === 200), 'the changed feed came whole');
      assert.deepEqual(phone.errors, []);
    } finally {
      if (row) {
        await enterFromPage(arbiter.page, 'ronde.force', row, round, '0-0');
      }
      await phone.context.close();
      await arbiter.context.close();
    }
  });
});

// The control window's Pause: every /mod address then answers the pause page. The pages say
// so in one plain notice, and nothing of the pause page's HTML reaches a script or a box.
describe('pause', () => {
  const setPause = (on) => execFileSync('bash', [PAUSE_TOOL, on ? 'on' : 'off'], { stdio: 'inherit' });
  const garbled = /Unexpected token|DOCTYPE|<html|is not valid JSON|Impossible de lire/;

  test('the pages and an arbiter\'s entry show the pause notice, and come back after it',
    { skip: !PAUSE_TOOL && 'no control window (no display): the Pause box cannot be ticked' }, async () => {
      const vp = VIEWPORTS[0];
      const { context, page, errors } = await newPage(vp);
      const file = join(EVENT_DIR, 'open.zedu');
      try {
        await login(page);
        // an arbiter's round page, open in entry mode before the pause
        const arbiter = await context.newPage();
        arbiter.on('pageerror', (e) => errors.push(String(e)));
        await arbiter.goto('/mod/ronde.page/OPEN/');
        const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
        const row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
        assert.ok(row, 'a board without result');
        await arbiter.check('#mode-arbitre');
        const board = arbiter.locator(`#echiquiers > li[data-board="${row.NUM}"]`);
        await board.locator('.saisie button').first().waitFor({ state: 'visible' });
        const column = `Rd${String(f.info.cur_ronde).padStart(2, '0')}Res`;
        const codes = () => execFileSync('sqlite3', [file,
          `select ${column} from joueur where Ref in (${Number(row.Ref1)}, ${Number(row.Ref2)}) order by Ref`]).toString();
        const before = codes();

        setPause(true);
        const pages = [
          { name: 'round', url: '/mod/ronde.page/OPEN/' },
          { name: 'pairings', url: '/pairing/0?t=OPEN' },
          { name: 'standings', url: '/page/ls?t=OPEN' },
          { name: 'home', url: '/page/home' },
        ];
        for (const p of pages) {
          await page.goto(p.url);
          const notice = page.locator('#pause-notice');
          await notice.waitFor({ state: 'visible' });
          assert.equal((await notice.innerText()).trim(), PAUSE_TEXT, `${p.name}: the notice`);
          assert.equal(await page.locator('#pause-notice:visible').count(), 1, `${p.name}: one notice`);
          // the scripts have had their answers: no loading text left, nothing garbled
          if (p.name !== 'round') {
            await page.waitForFunction(() => !/Chargement/.test(document.body.innerText));
          }
          const text = await page.locator('body').innerText();
          assert.doesNotMatch(text, garbled, `${p.name}: ${text}`);
          assert.equal(await page.locator('#annonce:visible .annonce-texte', { hasText: '<' }).count(), 0,
            `${p.name}: no HTML in the announcement box`);
          await shot(page, `pause-${p.name}`, vp);
        }

        // the arbiter enters a result during the pause: told so, nothing written
        await board.locator('.saisie button', { hasText: '1-0' }).click();
        const msg = board.locator('.msg');
        await msg.filter({ hasText: /^Pause/ }).waitFor({ state: 'visible' });
        assert.doesNotMatch(await msg.innerText(), garbled);
        await arbiter.locator('#pause-notice').waitFor({ state: 'visible' });
        await shot(arbiter, 'pause-entry', vp);
        assert.equal(codes(), before, 'nothing written during the pause');

        // after the pause the open pages come back by themselves (page_refresh 3 s)
        await page.goto('/pairing/0?t=OPEN');
        await page.locator('#pause-notice').waitFor({ state: 'visible' });
        setPause(false);
        await page.locator('#pause-notice').waitFor({ state: 'hidden', timeout: 20000 });
        await assertBoardsMatchFeed(page, (await feed(context, '/mod/ronde.tbl/OPEN/0')).data);
        await arbiter.locator('#pause-notice').waitFor({ state: 'hidden', timeout: 20000 });
        assert.deepEqual(errors, []);
      } finally {
        if (PAUSE_TOOL) setPause(false);
        await context.close();
      }
    });
});
