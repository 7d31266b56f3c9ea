// The players' phones on the event that run.sh serves without the login (public_read: 1,
// published every 3 seconds): what a player reads without an arbiter's login, the standings
// at a phone's width, a player's card, and the pages kept through a network that drops.
// The first server of run.sh (no public_read) shows that nothing opens without the key.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  env, launch, openPage, signIn, screenshot, assertNoSideScroll, smallTapTargets, feed, visibleText, normalise, fold,
} from './kit.mjs';

const PUBLIC = env('MV_PUBLIC_URL');
const PRIVATE = env('MV_BASE_URL');
const USER = env('MV_USER');
const PASSWORD = env('MV_PASSWORD');
const EVENT_DIR = env('MV_PUBLIC_EVENT');
const SHOTS = env('MV_SHOTS');
const SERVER_TOOL = env('MV_PUBLIC_TOOL');
// Where the screenshots of each page at a phone's width also go (docs/), when set.
const DOCS_SHOTS = process.env.MV_DOCS_SHOTS;

const PHONE = { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
const DESKTOP = { name: 'desktop', viewport: { width: 1280, height: 800 }, isMobile: false, hasTouch: false, deviceScaleFactor: 1 };
const VIEWPORTS = [PHONE, DESKTOP];

// What each tie-break's title stands for, in the legend and the header's title.
const TIEBREAK_NAMES = {
  Buch: /Solkoff/, Btr1: /Brésilien/, Btr2: /Brésilien/, Cuml: /Cumulatif/, Perf: /Performance/,
  Vict: /victoires/, Zero: /non calculé/,
};
// Points of a result code, as the pairing file holds them.
const CODE_POINTS = [0, 0, 0.5, 1, 0, 0, 1, 0.5, 0, 0, 0];
const OFFLINE = /hors ligne depuis \d\d:\d\d/i;

let browser;

before(async () => {
  browser = await launch(SHOTS);
  if (DOCS_SHOTS) mkdirSync(DOCS_SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
});

const newPage = (vp, options) => openPage(browser, PUBLIC, vp, options);

async function shot(page, name, vp) {
  await screenshot(page, SHOTS, `public-${name}`, vp);
  if (DOCS_SHOTS && vp === PHONE) {
    await page.screenshot({ path: join(DOCS_SHOTS, `${name}.png`), fullPage: true, scale: 'css' });
  }
}

// Points as every page writes them: 4, 4½, ½.
const pointsText = (n) => {
  const whole = Math.floor(n);
  if (n === whole) return String(whole);
  return (whole ? String(whole) : '') + '½';
};

const sqlite = (file, sql) => {
  const out = execFileSync('sqlite3', ['-json', join(EVENT_DIR, file), sql]).toString().trim();
  return out ? JSON.parse(out) : [];
};

// A write as the portal's own pages send it (a fetch from the page, its own origin): the
// answer's status, whether it ended on the login page, and its text.
function writeFromPage(page, url) {
  return page.evaluate((u) => fetch(u, { credentials: 'same-origin' }).then(async (r) => ({
    status: r.status, login: new URL(r.url).pathname === '/login', text: await r.text(),
  })), url);
}

const entryUrl = (route, trn, row, round, result) => `/mod/ronde.${route}?Ref1=${encodeURIComponent(row.Ref1)}` +
  `&Ref2=${encodeURIComponent(row.Ref2)}&TrnID=${encodeURIComponent(trn)}&rnd=${encodeURIComponent(round)}&result=${result}`;

// The event document as served now, and the entry of tournament `id` in it.
async function published(context, id) {
  const doc = await feed(context, '/getevent');
  const entry = doc.extra.find((t) => t.Title === id);
  return { doc, trn: doc.Trn[String(entry.Ord)] };
}

// What a player may tap that belongs to an arbiter, visible on the page.
async function arbiterControls(page) {
  return page.evaluate(() => {
    const shown = (n) => n.getClientRects().length > 0 && getComputedStyle(n).visibility !== 'hidden';
    const found = [];
    const entry = document.getElementById('mode-arbitre');
    if (entry && shown(entry)) found.push('result entry switch');
    for (const a of document.querySelectorAll('a[href]')) {
      if (!shown(a)) continue;
      const text = a.innerText.trim();
      if (/Déconnexion/.test(text)) found.push('Déconnexion');
      if (a.getAttribute('href') === '/page/pointage') found.push('check-in page link');
    }
    return found;
  });
}

async function loginLinks(page) {
  return page.evaluate(() => [...document.querySelectorAll('a[href]')]
    .filter((a) => a.getClientRects().length > 0 && a.innerText.trim() === 'Connexion arbitre')
    .map((a) => a.getAttribute('href')));
}

describe('a player without the login, on an event with public_read', () => {
  for (const vp of VIEWPORTS) {
    test(`reads home, pairings, standings, the round and a card, with no arbiter control (${vp.name})`, async () => {
      const { context, page, errors } = await newPage(vp);
      try {
        const pages = [
          { name: 'home', url: '/page/home', ready: '#tournois-liste > li.carte .etat-ronde:not(:empty)' },
          { name: 'pairing', url: '/pairing/0?t=OPEN', ready: '#echiquiers > li' },
          { name: 'standings', url: '/page/ls?t=OPEN', ready: 'table.general tbody tr' },
          { name: 'round', url: '/mod/ronde.page/OPEN/', ready: '#echiquiers > li' },
          { name: 'info', url: '/page/info', ready: '#info-serveur' },
          { name: 'search', url: '/page/joueur/OPEN', ready: '#etat:has-text("Tapez un nom")' },
        ];
        for (const p of pages) {
          const answer = await page.goto(p.url);
          assert.equal(new URL(page.url()).pathname, new URL(p.url, PUBLIC).pathname, `${p.name}: no login asked`);
          assert.equal(answer.status(), 200, p.name);
          await page.locator(p.ready).first().waitFor({ state: 'visible' });
          assert.deepEqual(await arbiterControls(page), [], `${p.name}: an arbiter's control shown to a player`);
          assert.deepEqual(await loginLinks(page), ['/login'], `${p.name}: one link "Connexion arbitre"`);
          await assertNoSideScroll(page);
          if (vp === PHONE) assert.deepEqual(await smallTapTargets(page), [], `${p.name}: tap targets smaller than a finger`);
          await shot(page, p.name, vp);
        }

        // a name on the pairings opens that player's card
        await page.goto('/pairing/0?t=OPEN');
        const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
        const row = f.data.find((r) => r.p2.name !== 'EXEMPT');
        await page.locator(`#echiquiers > li[data-board="${row.NUM}"] a.joueur.n`).click();
        await page.waitForURL(new RegExp(`/page/joueur/OPEN/${row.Ref2}$`));
        await page.locator('#fiche-nom').filter({ hasText: row.p2.name }).waitFor({ state: 'visible' });
        assert.deepEqual(await arbiterControls(page), []);
        await assertNoSideScroll(page);
        if (vp === PHONE) assert.deepEqual(await smallTapTargets(page), [], 'card: tap targets smaller than a finger');
        await shot(page, 'card', vp);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }

  test('every write, the check-in page and /stop still ask for the login', async () => {
    const { context, page } = await newPage(DESKTOP);
    try {
      // a player who reads the pages without the login
      await page.goto('/page/home');
      assert.equal(new URL(page.url()).pathname, '/page/home', 'the home page read without the login');
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      const round = f.info.cur_ronde;
      const row = f.data.find((r) => !r.RES && r.p2.name !== 'EXEMPT');
      assert.ok(row, 'a board without result');
      const column = `Rd${String(round).padStart(2, '0')}Res`;
      const codes = () => JSON.stringify(sqlite('open.zedu', `select Ref, ${column} from joueur order by Ref`));
      const checkins = () => JSON.stringify(sqlite('open.zedu', 'select Ref, Pointe from joueur order by Ref'));
      const before = [codes(), checkins()];
      const player = sqlite('open.zedu', "select Ref, Nom, Prenom from joueur where Nom <> 'EXEMPT' limit 1")[0];
      const writes = [
        entryUrl('update', 'OPEN', row, round, '1-0'),
        entryUrl('force', 'OPEN', row, round, '0-1'),
        `/jupdate/?Nom=${encodeURIComponent(player.Nom)}&Prenom=${encodeURIComponent(player.Prenom)}` +
          `&get_ref=${player.Ref}&TrnID=OPEN&Pointe=true`,
        `/mod/pointe.jupdate?Nom=${encodeURIComponent(player.Nom)}&get_ref=${player.Ref}&TrnID=OPEN&Pointe=true`,
        '/stop',
        '/page/pointage',
      ];
      for (const url of writes) {
        const answer = await writeFromPage(page, url);
        assert.ok(answer.login, `${url}: answered ${answer.status} without the login's refusal: ${answer.text.slice(0, 80)}`);
      }
      const list = await (await context.request.get('/get_olist/')).json();
      assert.deepEqual(list.data, [], 'the check-in list is empty without the login');
      assert.deepEqual([codes(), checkins()], before, 'nothing written');
      await page.goto('/page/pointage');
      assert.match(page.url(), /\/login$/);
    } finally {
      await context.close();
    }
  });
});

test('without public_read nothing opens: the pages ask for the login as before', async () => {
  const { context, page, errors } = await openPage(browser, PRIVATE, PHONE);
  try {
    for (const url of ['/page/home', '/page/ls?t=OPEN', '/pairing/0?t=OPEN', '/page/joueur/OPEN/1', '/page/info']) {
      await page.goto(url);
      assert.match(page.url(), /\/login$/, `${url} asks for the login`);
    }
    await shot(page, 'login', PHONE);
    const card = await writeFromPage(page, '/mod/zedu.fiche/OPEN/1');
    assert.ok(card.login, 'a card\'s data asks for the login');
    // the round page stays open, without an arbiter's control
    await page.goto('/mod/ronde.page/OPEN/');
    await page.locator('#echiquiers > li').first().waitFor({ state: 'visible' });
    assert.deepEqual(await arbiterControls(page), []);
    assert.deepEqual(await loginLinks(page), ['/login']);
    // logged in, the arbiter has his controls back
    await signIn(page, USER, PASSWORD);
    await page.goto('/mod/ronde.page/OPEN/');
    await page.locator('#echiquiers > li').first().waitFor({ state: 'visible' });
    assert.deepEqual((await arbiterControls(page)).sort(), ['Déconnexion', 'check-in page link', 'result entry switch']);
    assert.deepEqual(await loginLinks(page), []);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

describe('standings on a phone', () => {
  test('no page scrolls sideways; place and name stay in view; the legend names each tie-break', async () => {
    const { context, page, errors } = await newPage(PHONE);
    try {
      // "2026-12-17 18:42:39.702446" as a sortable minute, and as the page writes it
      const minute = (stamp) => stamp.slice(0, 16).replace(/\D/g, '');
      const written = (maj) => maj.replace(/^Publié le (\d\d)\/(\d\d)\/(\d{4}) (\d\d):(\d\d)$/, '$3$2$1$4$5');
      for (const id of ['OPEN', 'Accession', 'FERME']) {
        const earliest = minute((await feed(context, '/getevent')).params.stamp);
        await page.goto(`/page/ls?t=${id}`);
        const rows = page.locator('table.general tbody tr');
        await rows.first().waitFor({ state: 'visible' });
        const { doc, trn } = await published(context, id);
        const header = trn.GA.header;
        await page.locator('table.general thead th').nth(header.length - 1).waitFor();
        await assertNoSideScroll(page);

        // the last column scrolled into view: the place and the name are still there
        const seen = await page.evaluate(() => {
          const box = document.getElementById('tableau');
          box.scrollLeft = box.scrollWidth;
          const frame = box.getBoundingClientRect();
          const inside = (n) => {
            const r = n.getBoundingClientRect();
            return r.left >= frame.left - 1 && r.right <= frame.right + 1 && r.width > 0;
          };
          const first = document.querySelector('table.general tbody tr');
          const heads = document.querySelectorAll('table.general thead th');
          return {
            scrolled: box.scrollLeft > 0 || box.scrollWidth <= box.clientWidth,
            place: inside(first.querySelector('td.pl')),
            name: inside(first.querySelector('td.nom')),
            last: inside(heads[heads.length - 1]),
          };
        });
        assert.deepEqual(seen, { scrolled: true, place: true, name: true, last: true }, `${id}: after scrolling`);

        // each tie-break: its name in the legend and in the header's title
        const tiebreaks = header.slice(header.indexOf('Pts') + 1);
        assert.ok(tiebreaks.length > 0, `${id}: the document names its tie-breaks`);
        const legend = await page.locator('#legende').evaluate((dl) => {
          const out = {};
          for (const dt of dl.querySelectorAll('dt')) out[dt.innerText.trim()] = dt.nextElementSibling.innerText.trim();
          return out;
        });
        for (const tb of tiebreaks) {
          assert.match(legend[tb] || '', TIEBREAK_NAMES[tb], `${id}: the legend names ${tb}`);
          const title = await page.locator('table.general thead th abbr', { hasText: new RegExp(`^${tb}$`) }).getAttribute('title');
          assert.match(title || '', TIEBREAK_NAMES[tb], `${id}: the title of ${tb}`);
        }

        // Perf whole, points one way, rows as the document has them
        const cells = await page.evaluate(() => [...document.querySelectorAll('table.general tbody tr')]
          .map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())));
        assert.equal(cells.length, trn.GA.data.length, `${id}: one row per player of the document`);
        const pts = header.indexOf('Pts');
        const perf = header.indexOf('Perf');
        cells.forEach((r, i) => {
          const source = trn.GA.data[i];
          assert.equal(r[0], String(source[0]), `${id}: place of row ${i + 1}`);
          assert.equal(normalise(r[1]), normalise(String(source[1])), `${id}: name of row ${i + 1}`);
          assert.equal(r[pts], pointsText(parseFloat(source[pts])), `${id}: points of row ${i + 1}`);
          if (perf >= 0) assert.equal(r[perf], String(Math.round(parseFloat(source[perf]))), `${id}: Perf of row ${i + 1}`);
        });

        // the stamp, to the minute, in the document's own local time: that of the document the
        // page read, published between the two reads here
        const maj = await page.locator('#maj').innerText();
        assert.match(maj, /^Publié le \d\d\/\d\d\/\d{4} \d\d:\d\d$/);
        const latest = minute((await feed(context, '/getevent')).params.stamp);
        assert.ok(written(maj) >= earliest && written(maj) <= latest, `${id}: "${maj}" between ${earliest} and ${latest}`);
        assert.ok(minute(doc.params.stamp) >= earliest, 'the documents read in order');
        await shot(page, `standings-${id}`, PHONE);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('the provisional mark shows while the round has results missing, and goes once they are in', async () => {
    const phone = await newPage(PHONE);
    const arbiter = await newPage(DESKTOP);
    const entered = [];
    let round;
    try {
      await phone.page.goto('/page/ls?t=OPEN');
      const mark = phone.page.locator('#provisoire');
      const { trn } = await published(phone.context, 'OPEN');
      round = trn.info.last_pairing_ronde;
      const boards = trn.data[`Rd${String(round).padStart(2, '0')}`];
      const done = boards.filter((b) => b.RES).length;
      assert.ok(done < boards.length, 'the demo round has results missing');
      await mark.filter({ hasText: `provisoire : ${done} / ${boards.length} résultats de la ronde ${round}` })
        .waitFor({ state: 'visible' });
      await shot(phone.page, 'standings-provisional', PHONE);

      // the arbiter enters every missing result of the round
      await signIn(arbiter.page, USER, PASSWORD);
      const f = await feed(arbiter.context, `/mod/ronde.tbl/OPEN/${round}`);
      for (const row of f.data.filter((r) => !r.RES)) {
        const answer = await writeFromPage(arbiter.page, entryUrl('update', 'OPEN', row, round, '1-0'));
        assert.equal(answer.status, 200, answer.text);
        entered.push(row);
      }
      // the next publication and the page's next refresh take it away
      await mark.waitFor({ state: 'hidden', timeout: 30000 });
      assert.match(await phone.page.locator('#classement-titre').innerText(), new RegExp(`après la ronde ${round}$`));
      assert.deepEqual(phone.errors, []);
    } finally {
      // the results entered here are taken back, as the page would
      for (const row of entered) await writeFromPage(arbiter.page, entryUrl('force', 'OPEN', row, round, '0-0')).catch(() => {});
      await phone.context.close();
      await arbiter.context.close();
    }
  });
});

describe('a player\'s card', () => {
  test('its rounds are the pairing file\'s: opponent, colour, result, running score', async () => {
    const { context, page, errors } = await newPage(PHONE);
    try {
      const f = await feed(context, '/mod/ronde.tbl/OPEN/0');
      const last = f.info.cur_ronde;
      const columns = [];
      for (let r = 1; r <= last; r++) {
        const p = String(r).padStart(2, '0');
        columns.push(`Rd${p}Adv as adv${r}`, `Rd${p}Cl as cl${r}`, `Rd${p}Res as res${r}`);
      }
      const players = sqlite('open.zedu', `select Ref, Nom, Prenom, Elo, Federation, Club, ${columns.join(', ')} from joueur`);
      const byRef = new Map(players.map((p) => [p.Ref, p]));
      const name = (p) => normalise(`${p.Nom} ${p.Prenom}`);
      // players with a bye, a forfeit or a pending game if the file has them, and one more
      const pick = [
        players.find((p) => p.Nom !== 'EXEMPT' && [...Array(last).keys()].some((i) => byRef.get(p[`adv${i + 1}`])?.Nom === 'EXEMPT')),
        players.find((p) => p.Nom !== 'EXEMPT' && [...Array(last).keys()].some((i) => [4, 5, 6].includes(p[`res${i + 1}`]))),
        players.find((p) => p.Nom !== 'EXEMPT' && p[`res${last}`] === 0 && p[`adv${last}`]),
        players[Math.floor(players.length / 2)],
      ].filter((p, i, all) => p && p.Nom !== 'EXEMPT' && all.indexOf(p) === i);
      assert.ok(pick.length >= 2, 'players to check');

      for (const p of pick) {
        await page.goto(`/page/joueur/OPEN/${p.Ref}`);
        await page.locator('#fiche-nom').filter({ hasText: name(p) }).waitFor({ state: 'visible' });
        const identity = await page.locator('#identite').innerText();
        assert.ok(identity.includes(String(p.Elo)), `${name(p)}: rating in ${identity}`);
        if (p.Federation) assert.ok(identity.includes(p.Federation), `${name(p)}: federation`);
        if (p.Club) assert.ok(normalise(identity).includes(normalise(p.Club)), `${name(p)}: club`);
        assert.match(identity, /Place\s+\d+(er|e)/, `${name(p)}: the place`);
        const rows = (await page.evaluate(() => [...document.querySelectorAll('#parties tbody tr')].map((tr) => ({
          round: tr.querySelector('td').innerText.trim(),
          opponent: tr.querySelector('.adv .nom, span.adv').innerText,
          colour: tr.querySelector('.couleur')?.className.replace('couleur', '').trim() ?? '',
          link: tr.querySelector('a.adv')?.getAttribute('href') ?? null,
          result: tr.querySelector('td.res').innerText.trim(),
          total: tr.querySelectorAll('td')[3].innerText.trim(),
        })))).map((r) => ({ ...r, opponent: normalise(r.opponent) }));
        assert.equal(rows.length, last, `${name(p)}: one row per round`);
        let total = 0;
        for (let r = 1; r <= last; r++) {
          const shown = rows[r - 1];
          const adv = byRef.get(p[`adv${r}`]);
          const code = p[`res${r}`];
          total += CODE_POINTS[code];
          assert.equal(shown.round, String(r));
          assert.equal(shown.total, pointsText(total), `${name(p)} round ${r}: running score`);
          if (adv?.Nom === 'EXEMPT') {
            assert.equal(shown.opponent, 'Exempt', `${name(p)} round ${r}`);
            assert.equal(shown.result, `Exempt (${pointsText(CODE_POINTS[code])})`);
            continue;
          }
          if (!adv) {
            assert.equal(shown.opponent, 'Pas apparié', `${name(p)} round ${r}`);
            continue;
          }
          assert.equal(shown.opponent, name(adv), `${name(p)} round ${r}: opponent`);
          assert.equal(shown.link, `/page/joueur/OPEN/${adv.Ref}`, `${name(p)} round ${r}: the opponent's card`);
          assert.equal(shown.colour, { B: 'b', N: 'n' }[p[`cl${r}`]] ?? '', `${name(p)} round ${r}: colour`);
          const expected = code === 0 ? '…' : pointsText(CODE_POINTS[code]) + ([4, 5, 6].includes(code) ? ' (forfait)' : '');
          assert.equal(shown.result, expected, `${name(p)} round ${r}: result (code ${code})`);
        }
      }

      // the opponent's card, a tap away
      const first = pick[0];
      await page.goto(`/page/joueur/OPEN/${first.Ref}`);
      const link = page.locator('#parties a.adv').first();
      const target = await link.getAttribute('href');
      await link.click();
      await page.waitForURL(new RegExp(`${target}$`));
      await page.locator('#fiche-nom').filter({ hasText: name(byRef.get(Number(target.split('/').pop()))) })
        .waitFor({ state: 'visible' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test('found by a search by name, and from a name on the standings', async () => {
    const { context, page, errors } = await newPage(PHONE);
    try {
      const players = sqlite('open.zedu', "select Ref, Nom, Prenom from joueur where Nom <> 'EXEMPT' order by Ref");
      const who = players[Math.floor(players.length / 3)];
      const full = normalise(`${who.Nom} ${who.Prenom}`);
      await page.goto('/page/joueur/OPEN');
      await page.fill('#filtre', fold(who.Nom));
      const hit = page.locator('#trouves a', { hasText: who.Prenom });
      await hit.first().waitFor({ state: 'visible' });
      assert.deepEqual(await smallTapTargets(page), [], 'search: tap targets smaller than a finger');
      await shot(page, 'card-search', PHONE);
      await hit.first().click();
      await page.waitForURL(new RegExp(`/page/joueur/OPEN/${who.Ref}$`));
      await page.locator('#fiche-nom').filter({ hasText: full }).waitFor({ state: 'visible' });

      // the standings come from the event document, which names players without their
      // reference: the card is found by the name
      await page.goto('/page/ls?t=OPEN');
      const cell = page.locator('table.general tbody td.nom a', { hasText: who.Prenom }).filter({ hasText: who.Nom });
      await cell.first().click();
      await page.waitForURL(new RegExp(`/page/joueur/OPEN/${who.Ref}$`));
      await page.locator('#fiche-nom').filter({ hasText: full }).waitFor({ state: 'visible' });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('a phone that loses the Wi-Fi', () => {
  const server = (what) => execFileSync('bash', [SERVER_TOOL, what], { stdio: 'inherit' });

  test('keeps what it read, says since when, and is current again after the network comes back', async () => {
    // A phone with the service worker (this is a secure origin: 127.0.0.1).
    const { context, page, errors } = await newPage(PHONE, { workers: true });
    let stopped = false;
    try {
      const url = '/pairing/0?t=OPEN';
      await page.goto(url);
      await page.locator('#echiquiers > li').first().waitFor({ state: 'visible' });
      // the page, its files and its feed are kept once the worker runs
      const kept = (keys) => page.evaluate(async (wanted) => {
        if (!navigator.serviceWorker.controller) return false;
        const store = await caches.open('mirvane-copies-1');
        for (const k of wanted) if (!(await store.match(k, { ignoreVary: true }))) return false;
        return true;
      }, keys);
      const keys = [url, '/rc/mirvane.css', '/rc/mirvane.zlair3.js', '/mod/ronde.tbl/OPEN/0'];
      for (const deadline = Date.now() + 30000; !(await kept(keys));) {
        assert.ok(Date.now() < deadline, `the phone keeps ${keys.join(', ')}`);
        await page.waitForTimeout(500);
      }
      const before = await feed(context, '/mod/ronde.tbl/OPEN/0');
      const boards = async () => visibleText(page.locator('#echiquiers > li .num'));
      const shownBefore = await boards();

      server('stop');
      stopped = true;
      // a refresh fails: the boards stay, marked
      const notice = page.locator('#hors-ligne');
      await notice.waitFor({ state: 'visible', timeout: 20000 });
      assert.match(await notice.innerText(), OFFLINE);
      assert.deepEqual(await boards(), shownBefore, 'the boards shown stay');

      // a reload while the network is down: the kept page and its last feed, marked
      await page.reload();
      await page.locator('#echiquiers > li').first().waitFor({ state: 'visible' });
      await notice.waitFor({ state: 'visible' });
      assert.match(await notice.innerText(), OFFLINE);
      assert.deepEqual(await visibleText(page.locator('#echiquiers > li .num')), before.data.map((r) => String(r.NUM)));
      assert.doesNotMatch(await page.locator('#maj').innerText(), /Mis à jour/, 'a copy is not said current');
      await shot(page, 'offline', PHONE);

      server('start');
      stopped = false;
      // the next refresh (every 3 s) is current again
      await notice.waitFor({ state: 'hidden', timeout: 30000 });
      await page.locator('#maj', { hasText: 'Mis à jour' }).waitFor({ state: 'visible' });
      const now = await feed(context, '/mod/ronde.tbl/OPEN/0');
      assert.deepEqual(await visibleText(page.locator('#echiquiers > li .num')), now.data.map((r) => String(r.NUM)));
      // the failed requests while the server was down are the network's, not the page's
      assert.deepEqual(errors.filter((e) => !/ERR_CONNECTION_REFUSED|Failed to fetch|net::/.test(e)), []);
    } finally {
      if (stopped) server('start');
      await context.close();
    }
  });
});

describe('information and reference pages', () => {
  test('the information page\'s links are a finger high; the reference pages wear the site\'s style', async () => {
    const { context, page, errors } = await newPage(PHONE);
    try {
      await page.goto('/page/info');
      const heights = await page.locator('.liens-liste a').evaluateAll((as) =>
        as.map((a) => Math.round(a.getBoundingClientRect().height)));
      assert.ok(heights.length >= 4, 'the data links');
      for (const h of heights) assert.ok(h >= 44, `a link ${h}px high`);
      assert.deepEqual(await smallTapTargets(page), []);

      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      for (const path of ['/mod/zedu', '/mod/zedu.players', '/mod/zedu.ls_score', '/mod/zedu.ronde/1']) {
        await page.goto(path);
        assert.equal(await page.locator('link[rel=stylesheet][href="/rc/mirvane.css"]').count(), 1, path);
        assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), background,
          `${path}: the site's style applies`);
        await assertNoSideScroll(page);
        await shot(page, `reference-${path.slice(5).replace(/\W/g, '-')}`, PHONE);
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
