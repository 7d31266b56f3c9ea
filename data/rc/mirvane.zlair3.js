/* Portal pages: one script for every page, chosen by <body data-page>.
   Everything it shows is built with DOM nodes and textContent (names come from pairing
   files); it only talks to the server that served the page. A page keeps what it shows when
   the network drops, and says since when: nothing kept is ever shown as current. */
(function () {
  'use strict';

  var body = document.body;
  var page = (body.getAttribute('data-page') || '').trim();
  // Whether this browser may write (the login given, or not asked): else a player's page.
  var writer = body.getAttribute('data-compte') === 'arbitre';

  // ---- small helpers ----

  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === null || v === undefined || v === false) return;
        if (k === 'text') node.textContent = v;
        else if (k === 'className') node.className = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) {
      var c = arguments[i];
      if (c === null || c === undefined) continue;
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  function byId(id) { return document.getElementById(id); }

  function wholeNumber(text, fallback) {
    text = String(text === undefined || text === null ? '' : text).trim();
    return /^\d{1,4}$/.test(text) ? parseInt(text, 10) : fallback;
  }

  function setting(name, fallback) {
    return wholeNumber(body.getAttribute(name), fallback);
  }

  // Accents and case do not matter when looking for a name.
  function fold(text) {
    return String(text).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
  }

  // The name with the part that matches the filter in a <mark>.
  function highlighted(name, needle) {
    var span = el('span', { className: 'nom' });
    var at = needle ? fold(name).indexOf(needle) : -1;
    // folding keeps one character per character of the name for Latin names
    if (at < 0 || fold(name).length !== name.length) {
      span.textContent = name;
      if (at >= 0) span.classList.add('trouve');
      return span;
    }
    span.appendChild(document.createTextNode(name.slice(0, at)));
    span.appendChild(el('mark', { text: name.slice(at, at + needle.length) }));
    span.appendChild(document.createTextNode(name.slice(at + needle.length)));
    return span;
  }

  // While the control window's Pause is on, every /mod address answers the pause page (HTML)
  // in place of its JSON or text: the pages show this notice instead.
  var PAUSE_TEXT = 'Pause : les résultats reviendront dans un instant';
  // The pause page's own reload period, used when the page has no refresh of its own.
  var PAUSE_RETRY_SECONDS = 20;

  function PortalError(message, kind) {
    var e = new Error(message);
    e.kind = kind;
    return e;
  }

  function isPause(e) { return e && e.kind === 'pause'; }
  function isOffline(e) { return e && e.kind === 'network'; }

  function hhmm(ms) {
    var d = new Date(ms);
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }

  // ---- offline: what a page shows when the network drops ----
  // The page itself came from the phone's copy (the service worker marks it with the time
  // of that copy), else from the server now.
  var pageKeptAt = Number(body.getAttribute('data-hors-ligne')) || 0;
  // When the server last answered this page: the data shown is from then.
  var liveAt = pageKeptAt ? 0 : Date.now();
  var offlineRetry = null;

  // The notice at the top of the page: the data shown is what was read at `since`.
  function offlineNotice(since, retry) {
    var box = byId('hors-ligne');
    if (!box) {
      box = el('p', { id: 'hors-ligne', className: 'hors-ligne', role: 'status' });
      var main = document.querySelector('main');
      if (main) main.insertBefore(box, main.firstChild);
    }
    box.textContent = 'Hors ligne depuis ' + hhmm(since || Date.now()) + ' : voici les dernières données reçues.';
    box.hidden = false;
    // A page without a refresh of its own tries again now and then.
    if (retry && !offlineRetry && !(setting('data-refresh', 0) > 0)) {
      offlineRetry = setTimeout(function () { offlineRetry = null; retry(); }, OFFLINE_RETRY_SECONDS * 1000);
    }
  }
  var OFFLINE_RETRY_SECONDS = 15;

  function onlineAgain() {
    var box = byId('hors-ligne');
    if (box) box.hidden = true;
  }

  // Every request of the pages goes through here: one place for the fetch options. Answers
  // the reply's text, and `kept` (the time of the phone's copy) when the network failed and
  // the service worker answered its copy; throws a PortalError ('login', 'http', 'pause' or
  // 'network').
  function fetchText(url) {
    return fetch(url, { cache: 'no-cache', credentials: 'same-origin' }).catch(function () {
      offlineNotice(liveAt || pageKeptAt);
      throw PortalError('serveur injoignable', 'network');
    }).then(function (r) {
      if (r.redirected && /\/login$/.test(new URL(r.url).pathname)) throw PortalError('connexion arbitre nécessaire', 'login');
      if (!r.ok) throw PortalError('HTTP ' + r.status, 'http');
      var html = /^text\/html/i.test(r.headers.get('Content-Type') || '');
      var kept = Number(r.headers.get('X-Mirvane-Hors-Ligne')) || 0;
      return r.text().then(function (text) {
        if (html && /<body[^>]*\sdata-page="pause"/.test(text)) throw PortalError(PAUSE_TEXT, 'pause');
        if (kept) {
          offlineNotice(kept);
        } else {
          liveAt = Date.now();
          onlineAgain();
        }
        return { text: text, html: html, kept: kept };
      });
    });
  }

  function parsed(got) {
    try {
      return JSON.parse(got.text);
    } catch (e) {
      throw PortalError('réponse illisible du serveur', 'http');
    }
  }

  function getJSON(url) {
    return fetchText(url).then(parsed);
  }

  // The JSON and `kept`, the time of the phone's copy when it is one (else 0).
  function getKept(url) {
    return fetchText(url).then(function (got) { return { json: parsed(got), kept: got.kept }; });
  }

  // What the line "updated at" says of data read now or kept.
  function freshness(kept) {
    return kept ? 'Données de ' + hhmm(kept) : 'Mis à jour à ' + timeNow();
  }

  function getText(url) {
    return fetchText(url).then(function (got) {
      if (got.html) throw PortalError('réponse inattendue du serveur', 'http');
      return got.text;
    });
  }

  // The pause notice at the top of the page: shown while the server answers the pause page,
  // gone at the next answer that is not it. `retry` runs again once after the pause page's
  // period when the page does not refresh by itself.
  var pauseRetry = null;
  function pauseNotice(on, retry) {
    var box = byId('pause-notice');
    if (!box && on) {
      box = el('p', { id: 'pause-notice', className: 'pause-notice', role: 'status', text: PAUSE_TEXT });
      var main = document.querySelector('main');
      if (main) main.insertBefore(box, main.firstChild);
    }
    if (box) box.hidden = !on;
    if (on && retry && !pauseRetry && !(setting('data-refresh', 0) > 0)) {
      pauseRetry = setTimeout(function () { pauseRetry = null; retry(); }, PAUSE_RETRY_SECONDS * 1000);
    }
  }

  function timeNow() {
    var d = new Date();
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  function query(name) {
    var m = new RegExp('[?&]' + name + '=([^&#]*)').exec(location.search);
    return m ? decodeURIComponent(m[1].replace(/\+/g, ' ')) : null;
  }

  function tournamentColor(params, id) {
    var colors = params && params.colors;
    var c = colors && typeof colors === 'object' ? colors[id] : null;
    return typeof c === 'string' && window.CSS && CSS.supports('color', c) ? c : null;
  }

  function enc(text) { return encodeURIComponent(String(text)); }

  // Remembered search text, so a player finds his board again at the next round.
  var FILTER_KEY = 'mirvane.filtre';
  function savedFilter() {
    try { return localStorage.getItem(FILTER_KEY) || ''; } catch (e) { return ''; }
  }
  function saveFilter(text) {
    try { localStorage.setItem(FILTER_KEY, text); } catch (e) { /* private mode */ }
  }

  // ---- menu and announcement, on every page ----

  function markMenu() {
    var links = document.querySelectorAll('.bar nav a[data-menu]');
    for (var i = 0; i < links.length; i++) {
      if (links[i].getAttribute('data-menu') === page) links[i].setAttribute('aria-current', 'page');
    }
  }

  function showAnnouncement() {
    var box = byId('annonce');
    if (!box) return;
    getText('/mod/annonce').then(function (text) {
      text = text.replace(/^\s+|\s+$/g, '');
      box.querySelector('.annonce-texte').textContent = text;
      box.hidden = text === '';
    }).catch(function (e) {
      // paused: the announcement shown stays; otherwise there is none
      if (isPause(e)) pauseNotice(true);
    });
  }

  // ---- results ----

  var RESULT_POINTS = { '1': 1, 'X': 0.5, 'H': 0.5 };

  function resultSides(res) {
    var parts = String(res || '').split('-');
    return parts.length === 2 && parts[0] !== '' && parts[1] !== '' ? parts : null;
  }

  function resultText(res) {
    if (!res) return '…';
    return String(res).replace(/X/g, '½').replace(/H/g, '½');
  }

  function isBye(player) { return player && player.name === 'EXEMPT'; }

  function realPoints(pts) {
    // "2.5", "2.5+1" (accelerated points come after the plus sign), or the number 0
    var n = parseFloat(String(pts).split('+')[0]);
    return isNaN(n) ? 0 : n;
  }

  // Points, written one way on every page: 4, 4½, ½, 0.
  function pointsText(n) {
    n = Number(n);
    if (isNaN(n)) return '';
    var whole = Math.floor(n + 1e-9);
    var rest = n - whole;
    if (Math.abs(rest) < 1e-9) return String(whole);
    if (Math.abs(rest - 0.5) < 1e-9) return (whole === 0 ? '' : String(whole)) + '½';
    return String(Math.round(n * 100) / 100).replace('.', ',');
  }

  // A board's points text ("2.5", "2.5+1": accelerated points after the plus sign).
  function boardPoints(pts) {
    var parts = String(pts).split('+');
    var text = pointsText(realPoints(parts[0]));
    if (parts.length > 1 && parts[1] !== '') text += ' (+' + pointsText(parts[1]) + ')';
    return text + ' pt';
  }

  // The card of a player of a tournament; `name` when only the name is known.
  function cardLink(trn, ref, name) {
    var base = '/page/joueur/' + enc(trn || '');
    if (ref !== undefined && ref !== null && ref !== '') return base + '/' + enc(ref);
    return base + '?nom=' + enc(name || '');
  }

  function ratingValue(rating) {
    var n = parseInt(String(rating), 10);
    return isNaN(n) ? 0 : n;
  }

  // ---- boards of one round (pairing page and round page) ----

  function BoardView(opts) {
    this.opts = opts;
    this.feed = null;
    this.filter = byId('filtre');
    this.list = byId('echiquiers');
    this.state = byId('etat');
    // Result entry is an arbiter's: a player's page has no switch for it.
    this.entry = writer ? byId('mode-arbitre') : null;
    this.screenPage = 0;
    // A board's last entry notice, kept across the re-renders of each reload; feed
    // answers are numbered so that one sent earlier never replaces one shown later.
    this.notices = {};
    this.msgs = {};
    this.asked = 0;
    this.shown = 0;
    var self = this;
    if (this.filter) {
      this.filter.value = savedFilter();
      this.filter.addEventListener('input', function () {
        saveFilter(self.filter.value.trim());
        self.render();
      });
    }
    if (this.entry) {
      try { this.entry.checked = localStorage.getItem('mirvane.saisie') === '1'; } catch (e) { /* */ }
      this.entry.addEventListener('change', function () {
        try { localStorage.setItem('mirvane.saisie', self.entry.checked ? '1' : '0'); } catch (e) { /* */ }
        self.render();
      });
    }
  }

  function boardKey(info, row) {
    return [info.TrnID, info.cur_ronde, row.Ref1, row.Ref2].join('|');
  }

  BoardView.prototype.readFeed = function () {
    var self = this, n = ++this.asked;
    return getKept(this.opts.feed).then(function (got) {
      var fresh = n > self.shown;
      if (fresh) {
        self.shown = n;
        self.feed = got.json;
        self.kept = got.kept;
      }
      return { feed: got.json, fresh: fresh };
    });
  };

  BoardView.prototype.load = function () {
    var self = this;
    return this.readFeed().then(function (got) {
      if (!got.fresh) return;
      pauseNotice(false);
      var maj = byId('maj');
      if (maj) maj.textContent = freshness(self.kept);
      self.render();
    }).catch(function (e) {
      if (isOffline(e) && self.feed) {
        // the boards shown stay, under the offline notice
        offlineNotice(liveAt || pageKeptAt, function () { self.load(); });
        return;
      }
      if (isPause(e)) {
        // the boards already shown stay; the notice says why they do not change
        pauseNotice(true, function () { self.load(); });
        if (!self.feed) self.state.textContent = '';
        self.state.classList.remove('erreur');
        return;
      }
      self.fail('Impossible de lire les appariements (' + e.message + ').');
    });
  };

  BoardView.prototype.fail = function (text) {
    this.state.textContent = text;
    this.state.classList.add('erreur');
  };

  BoardView.prototype.render = function () {
    var feed = this.feed;
    if (!feed) return;
    var params = feed.params || {};
    this.renderTabs(feed.extra || [], params, feed.info);
    if (!feed.info || !Array.isArray(feed.data)) {
      this.list.textContent = '';
      this.fail('Pas d\'appariements pour ce tournoi et cette ronde.');
      return;
    }
    this.state.classList.remove('erreur');
    var info = feed.info;
    var round = info.cur_ronde;
    var title = byId('ronde-titre');
    title.textContent = (info.Nom ? info.Nom + ' – ' : '') + 'Ronde ' + round +
      (info.NbrRondes ? ' / ' + info.NbrRondes : '');
    document.title = 'Ronde ' + round + ' · ' + (info.Nom || document.title);
    var color = tournamentColor(params, info.TrnID);
    if (color) document.documentElement.style.setProperty('--c', color);
    this.renderRounds(info);
    this.renderBoards(feed.data, info);
  };

  BoardView.prototype.renderTabs = function (extra, params, info) {
    var nav = byId('tournois');
    if (!nav) return;
    nav.textContent = '';
    if (extra.length < 2) return;
    var current = info ? info.TrnID : this.opts.tournament;
    var self = this;
    extra.forEach(function (t) {
      var a = el('a', { href: self.opts.tournamentLink(t.Title), text: t.Title });
      var c = tournamentColor(params, t.Title);
      if (c) a.style.setProperty('--c', c);
      if (t.Title === current) a.setAttribute('aria-current', 'page');
      nav.appendChild(a);
    });
  };

  BoardView.prototype.renderRounds = function (info) {
    var nav = byId('rondes-nav');
    if (!nav) return;
    nav.textContent = '';
    var last = wholeNumber(info.last_pairing_ronde, 0);
    if (last < 1) return;
    nav.appendChild(el('span', { className: 'titre', text: 'Rondes' }));
    for (var r = 1; r <= last; r++) {
      var a = el('a', { href: this.opts.roundLink(info.TrnID, r), text: String(r) });
      if (r === info.cur_ronde) a.setAttribute('aria-current', 'page');
      nav.appendChild(a);
    }
  };

  BoardView.prototype.renderBoards = function (rows, info) {
    var needle = this.filter ? fold(this.filter.value.trim()) : '';
    var entry = this.entry && this.entry.checked;
    var list = this.list;
    list.textContent = '';
    var shown = 0, done = 0, self = this;
    var kept = {};
    rows.forEach(function (row) {
      var key = boardKey(info, row);
      if (self.notices[key]) kept[key] = self.notices[key];
    });
    this.notices = kept;
    this.msgs = {};
    rows.forEach(function (row) {
      if (row.RES) done++;
      var p1 = row.p1 || {}, p2 = row.p2 || {};
      var hit = needle && (fold(p1.name || '').indexOf(needle) >= 0 || fold(p2.name || '').indexOf(needle) >= 0);
      if (needle && !hit) return;
      shown++;
      list.appendChild(self.board(row, info, needle, entry));
    });
    var state = rows.length + ' échiquiers, ' + done + ' résultat' + (done > 1 ? 's' : '') + ' saisi' + (done > 1 ? 's' : '');
    if (needle) state = shown === 0 ? 'Aucun joueur ne correspond à « ' + this.filter.value.trim() + ' ».' :
      shown + ' échiquier' + (shown > 1 ? 's' : '') + ' trouvé' + (shown > 1 ? 's' : '') + ' sur ' + rows.length + '.';
    if (rows.length === 0) state = 'Pas encore d\'appariements pour cette ronde.';
    this.state.textContent = state;
    if (body.classList.contains('ecran')) this.screenPages();
  };

  // A side of a board; a player's name opens his card.
  BoardView.prototype.player = function (side, p, needle, trn) {
    var bye = side === 'n' && isBye(p);
    var text = el('span', { className: 'texte' }, highlighted(bye ? 'Exempt' : (p.name || '?'), bye ? '' : needle));
    if (!bye) {
      var details = [];
      if (p.Pts !== undefined && p.Pts !== '') details.push(boardPoints(p.Pts));
      if (p.Rating && p.Rating !== '0') details.push(String(p.Rating));
      if (details.length) text.appendChild(el('span', { className: 'details', text: details.join(' · ') }));
    }
    var link = !bye && p.Ref !== undefined ? cardLink(trn, p.Ref) : null;
    return el(link ? 'a' : 'span', { className: 'joueur ' + side, href: link },
      el('span', { className: 'couleur', title: side === 'b' ? 'Blancs' : 'Noirs' }), text);
  };

  BoardView.prototype.board = function (row, info, needle, entry) {
    var p1 = row.p1 || {}, p2 = row.p2 || {};
    var li = el('li', { className: 'ech', 'data-board': row.NUM },
      el('span', { className: 'num', title: 'Échiquier', text: String(row.NUM) }),
      this.player('b', p1, needle, info.TrnID),
      el('span', { className: 'res' + (row.RES ? '' : ' attente'), text: resultText(row.RES) }),
      this.player('n', p2, needle, info.TrnID));
    if (isBye(p2)) li.classList.add('exempt');
    if (needle) li.classList.add('trouve');
    if (entry && !isBye(p2)) li.appendChild(this.entryButtons(row, info));
    return li;
  };

  // Result entry: a first result goes to ronde.update, a change to ronde.force; the feed
  // is read again afterwards to show what the pairing file now holds.
  BoardView.prototype.entryButtons = function (row, info) {
    var self = this;
    var box = el('div', { className: 'saisie' });
    var key = boardKey(info, row);
    var msg = el('span', { className: 'msg', role: 'status' });
    var kept = this.notices[key];
    if (kept) {
      msg.textContent = kept.text;
      msg.className = kept.className;
    }
    this.msgs[key] = msg;
    var choices = [['1-0', '1-0'], ['X-X', '½-½'], ['0-1', '0-1']];
    if (row.RES) choices.push(['0-0', 'Effacer']);
    choices.forEach(function (c) {
      var b = el('button', { type: 'button', className: row.RES === c[0] ? '' : 'second', text: c[1] });
      b.addEventListener('click', function () {
        if (row.RES && !confirm('Remplacer le résultat ' + resultText(row.RES) + ' de l\'échiquier ' + row.NUM + ' ?')) return;
        var url = '/mod/ronde.' + (row.RES ? 'force' : 'update') + '?Ref1=' + enc(row.Ref1) + '&Ref2=' + enc(row.Ref2) +
          '&TrnID=' + enc(info.TrnID) + '&rnd=' + enc(info.cur_ronde) + '&result=' + enc(c[0]);
        self.notice(key, 'Envoi…', 'msg');
        var wanted = c[0] === '0-0' ? '' : c[0];
        var refused;
        getJSON(url).then(function (reply) {
          // A refused entry carries its reason in data.error.
          refused = reply && reply.data && reply.data.error;
          return self.readFeed();
        }).then(function (got) {
          var now = (got.feed.data || []).filter(function (d) { return d.Ref1 === row.Ref1 && d.Ref2 === row.Ref2; })[0];
          var ok = !refused && now && now.RES === wanted;
          if (got.fresh) self.render();
          self.notice(key, ok ? 'Résultat enregistré.' :
            'Résultat refusé par le serveur' + (refused ? ' : ' + String(refused) : '.'), ok ? 'msg ok' : 'msg erreur');
        }).catch(function (e) {
          if (isPause(e)) pauseNotice(true, function () { self.load(); });
          self.notice(key, isPause(e) ? 'Pause : résultat non enregistré, à refaire après la pause.' : 'Échec : ' + e.message,
            'msg erreur');
        });
      });
      box.appendChild(b);
    });
    box.appendChild(msg);
    return box;
  };

  BoardView.prototype.notice = function (key, text, className) {
    this.notices[key] = { text: text, className: className };
    var msg = this.msgs[key];
    if (msg) {
      msg.textContent = text;
      msg.className = className;
    }
  };

  // Hall display: show table_per_page boards at a time and turn the pages.
  BoardView.prototype.screenPages = function () {
    var per = setting('data-rows', 0) || 20;
    var items = this.list.children;
    var pages = Math.max(1, Math.ceil(items.length / per));
    if (this.screenPage >= pages) this.screenPage = 0;
    for (var i = 0; i < items.length; i++) {
      items[i].hidden = Math.floor(i / per) !== this.screenPage;
    }
    if (pages > 1) this.state.textContent = 'Page ' + (this.screenPage + 1) + ' / ' + pages;
  };

  function startBoards(opts) {
    var view = new BoardView(opts);
    view.load();
    var every = setting('data-refresh', 0);
    if (every > 0) setInterval(function () { view.load(); showAnnouncement(); }, every * 1000);
    if (query('ecran') !== null) {
      body.classList.add('ecran');
      setInterval(function () { view.screenPage++; view.screenPages(); }, 12000);
    }
    return view;
  }

  // The pairing page: /pairing/<round>?t=<tournament>; round 0 is the tournament's last round.
  function pairingPage() {
    var section = byId('vue-ronde');
    var m = /^\/pairing\/(\d+)/.exec(location.pathname);
    var round = m ? parseInt(m[1], 10) : wholeNumber(section.getAttribute('data-round'), 0);
    var tournament = query('t') || '';
    startBoards({
      feed: '/mod/ronde.tbl/' + enc(tournament) + '/' + round,
      tournament: tournament,
      tournamentLink: function (id) { return '/pairing/0?t=' + enc(id); },
      roundLink: function (id, r) { return '/pairing/' + r + '?t=' + enc(id); }
    });
  }

  // The round page: its feed address and its own address come with the page.
  function roundPage() {
    var main = byId('page-ronde');
    var feed = main.getAttribute('data-feed') || '/mod/ronde.tbl/';
    var self = (main.getAttribute('data-page-uri') || '/mod/ronde.page').trim();
    var keep = query('ecran') !== null ? '?ecran=1' : '';
    startBoards({
      feed: feed.trim(),
      tournament: null,
      tournamentLink: function (id) { return self + '/' + enc(id) + '/' + keep; },
      roundLink: function (id, r) { return self + '/' + enc(id) + '/' + r + keep; }
    });
  }

  // ---- home page: one card per tournament ----

  function homePage() {
    var list = byId('tournois-liste');
    getJSON('/mod/ronde.tbl/').then(function (first) {
      pauseNotice(false);
      var extra = first.extra || [];
      list.textContent = '';
      if (extra.length === 0) {
        list.appendChild(el('li', { className: 'etat', text: 'Aucun tournoi dans cet événement.' }));
        return;
      }
      extra.forEach(function (t) {
        var card = el('li', { className: 'carte', 'data-trn': t.Title }, el('h3', { text: t.Title }));
        var c = tournamentColor(first.params, t.Title);
        if (c) card.style.setProperty('--c', c);
        var state = el('p', { className: 'etat-ronde', text: '…' });
        card.appendChild(state);
        card.appendChild(el('div', { className: 'liens' },
          el('a', { className: 'bouton', href: '/pairing/0?t=' + enc(t.Title), text: 'Appariements' }),
          el('a', { className: 'bouton second', href: '/page/ls?t=' + enc(t.Title), text: 'Classement' }),
          el('a', { className: 'bouton second', href: '/mod/ronde.page/' + enc(t.Title) + '/', text: 'Page de ronde' })));
        list.appendChild(card);
        getJSON('/mod/ronde.tbl/' + enc(t.Title) + '/').then(function (feed) {
          if (!feed.info) { state.textContent = 'Pas encore d\'appariements.'; return; }
          var info = feed.info, rows = feed.data || [];
          var done = rows.filter(function (r) { return r.RES; }).length;
          card.querySelector('h3').textContent = info.Nom || t.Title;
          state.textContent = 'Ronde ' + info.cur_ronde + (info.NbrRondes ? ' / ' + info.NbrRondes : '') +
            ' · ' + done + ' / ' + rows.length + ' résultats';
        }).catch(function (e) {
          state.textContent = isPause(e) ? '…' : 'Tournoi illisible pour le moment.';
        });
      });
    }).catch(function (e) {
      list.textContent = '';
      if (isPause(e)) {
        pauseNotice(true, homePage);
        return;
      }
      list.appendChild(el('li', { className: 'etat erreur', text: 'Impossible de lire les tournois (' + e.message + ').' }));
    });
  }

  // ---- standings ----
  // The event document (/getevent) carries the official table with tie-breaks; without it
  // the table is worked out from the last round's boards: points only, players of that round.

  // The tie-breaks' column titles and what they stand for.
  var TIEBREAKS = {
    Buch: 'Buchholz (Solkoff) : somme des points des adversaires',
    Btr1: 'Buchholz tronqué (Brésilien) : sans le plus faible adversaire',
    Btr2: 'Buchholz tronqué (Brésilien) : sans les deux plus faibles adversaires',
    Cuml: 'Cumulatif : somme des scores après chaque ronde',
    Perf: 'Performance : niveau Elo des parties jouées',
    Vict: 'Nombre de victoires',
    Zero: 'Départage non calculé (toujours 0)'
  };

  function two(n) { return (n < 10 ? '0' : '') + n; }

  // "2026-12-17 18:42:39.702446", the event's local time, as "17/12/2026 18:42".
  function stampText(stamp) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(String(stamp || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : '';
  }

  // The line that says the standings are provisional, with the round's results in; hidden
  // once all are in.
  function provisional(box, round, done, total) {
    if (!box) return;
    var missing = total > 0 && done < total;
    box.hidden = !missing;
    box.textContent = missing ? 'Classement provisoire : ' + done + ' / ' + total + ' résultats de la ronde ' + round + '.' : '';
  }

  function standingsPage() {
    var wanted = query('t');
    var state = byId('etat');
    var box = byId('tableau');
    var note = byId('note');
    var filter = byId('filtre');
    var legend = byId('legende');
    var table = null;
    filter.value = savedFilter();

    function fail(text) { state.textContent = text; state.classList.add('erreur'); box.hidden = true; }

    function draw() {
      if (!table) return;
      var needle = fold(filter.value.trim());
      box.textContent = '';
      var t = el('table', { className: 'classement general' });
      var head = el('tr');
      table.header.forEach(function (h, i) {
        var title = table.titles[i];
        head.appendChild(el('th', { className: table.kinds[i], scope: 'col' },
          title ? el('abbr', { title: title, text: h }) : h));
      });
      t.appendChild(el('thead', null, head));
      var tb = el('tbody'), found = 0;
      table.rows.forEach(function (r) {
        var tr = el('tr');
        var name = String(r.cells[table.nameAt]);
        var hit = needle && fold(name).indexOf(needle) >= 0;
        if (hit) { tr.className = 'trouve'; found++; }
        r.cells.forEach(function (cell, i) {
          var td = el('td', { className: table.kinds[i] });
          if (i === table.nameAt) td.appendChild(el('a', { href: r.link }, highlighted(name, hit ? needle : '')));
          else td.textContent = String(cell);
          tr.appendChild(td);
        });
        tb.appendChild(tr);
      });
      t.appendChild(tb);
      box.appendChild(t);
      box.hidden = false;
      state.classList.remove('erreur');
      state.textContent = needle ? (found ? found + ' joueur' + (found > 1 ? 's' : '') + ' trouvé' + (found > 1 ? 's' : '') + '.' :
        'Aucun joueur ne correspond à « ' + filter.value.trim() + ' ».') : table.rows.length + ' joueurs.';
      if (needle && found) {
        var first = tb.querySelector('tr.trouve');
        if (first && first.scrollIntoView) first.scrollIntoView({ block: 'nearest' });
      }
      legend.textContent = '';
      table.legend.forEach(function (l) {
        legend.appendChild(el('dt', { text: l[0] }));
        legend.appendChild(el('dd', { text: l[1] }));
      });
      legend.hidden = table.legend.length === 0;
    }

    filter.addEventListener('input', function () { saveFilter(filter.value.trim()); draw(); });

    function tabs(extra, params, current, link) {
      var nav = byId('tournois');
      nav.textContent = '';
      if (extra.length < 2) return;
      extra.forEach(function (t) {
        var a = el('a', { href: link(t.Title), text: t.Title });
        var c = tournamentColor(params, t.Title);
        if (c) a.style.setProperty('--c', c);
        if (t.Title === current) a.setAttribute('aria-current', 'page');
        nav.appendChild(a);
      });
    }

    function links(id, round) {
      var l = byId('liens-tournoi');
      l.textContent = '';
      l.appendChild(el('a', { className: 'bouton second', href: '/pairing/0?t=' + enc(id), text: 'Appariements' }));
      l.appendChild(el('a', { className: 'bouton second', href: '/mod/ronde.page/' + enc(id) + '/', text: 'Page de ronde' + (round ? ' ' + round : '') }));
    }

    // A cell of the crosstable as shown: points one way, the performance whole.
    function cellText(kind, title, text) {
      text = String(text).trim();
      if (kind.indexOf('pts') >= 0) return pointsText(text);
      if (kind.indexOf('dep') >= 0) {
        var n = parseFloat(text);
        if (isNaN(n)) return text;
        return title === 'Perf' ? String(Math.round(n)) : pointsText(n);
      }
      return text;
    }

    function fromEvent(doc, id, kept) {
      var extra = doc.extra || [];
      var entry = extra.filter(function (t) { return t.Title === id; })[0] || extra[0];
      if (!entry || !doc.Trn) return false;
      var trn = doc.Trn[String(entry.Ord)];
      if (!trn || !trn.GA || !Array.isArray(trn.GA.header)) return false;
      tabs(extra, doc.params, entry.Title, function (t) { return '/page/ls?t=' + enc(t); });
      var info = trn.info || {};
      var header = trn.GA.header.map(String);
      var afterPoints = false;
      var kinds = header.map(function (h, i) {
        if (i === 0) return 'pl nb';
        if (i === 1) return 'nom';
        if (/^Rd\d+$/.test(h)) return 'nb rd';
        if (h === 'Pts') { afterPoints = true; return 'nb pts'; }
        return afterPoints ? 'nb dep' : 'nb';
      });
      var titles = header.map(function (h, i) {
        if (i === 0) return 'Place';
        if (/^Rd\d+$/.test(h)) return 'Ronde ' + h.slice(2);
        if (h === 'Pts') return 'Points';
        return kinds[i].indexOf('dep') >= 0 ? (TIEBREAKS[h] || h) : '';
      });
      var legendRows = [['Pl', 'Place'], ['Pts', 'Points']];
      if (header.some(function (h) { return /^Rd\d+$/.test(h); })) {
        legendRows.push(['Rd1, Rd2…', 'Résultat de la ronde (+ gain, = nulle, - perte, > gain par forfait, < ou ! perte ' +
          'par forfait, . pas encore joué), place de l\'adversaire, couleur (B blancs, N noirs) ; EXE : exempt']);
      }
      header.forEach(function (h, i) { if (kinds[i].indexOf('dep') >= 0) legendRows.push([h, TIEBREAKS[h] || h]); });
      table = {
        header: header,
        kinds: kinds,
        titles: titles,
        nameAt: 1,
        legend: legendRows,
        rows: trn.GA.data.map(function (r) {
          return {
            cells: r.map(function (c, i) { return cellText(kinds[i], header[i], c); }),
            link: cardLink(entry.Title, null, String(r[1]).trim())
          };
        })
      };
      var last = wholeNumber(info.last_pairing_ronde, 0);
      var boards = (trn.data && trn.data['Rd' + two(last)]) || [];
      var done = boards.filter(function (b) { return b.RES; }).length;
      byId('classement-titre').textContent = (info.Nom || entry.Title) + ' – classement' +
        (!last ? '' : done < boards.length ? ' provisoire de la ronde ' + last : ' après la ronde ' + last);
      provisional(byId('provisoire'), last, done, boards.length);
      byId('maj').textContent = kept ? freshness(kept) :
        (doc.params && doc.params.stamp ? 'Publié le ' + stampText(doc.params.stamp) : '');
      links(entry.Title, info.last_pairing_ronde);
      note.textContent = 'Classement officiel avec départages.';
      draw();
      return true;
    }

    function fromFeed(feed, kept) {
      var info = feed.info;
      tabs(feed.extra || [], feed.params, info ? info.TrnID : wanted, function (t) { return '/page/ls?t=' + enc(t); });
      if (!info || !Array.isArray(feed.data)) { fail('Pas encore de classement pour ce tournoi.'); return; }
      var rows = feed.data;
      var done = rows.filter(function (r) { return resultSides(r.RES); }).length;
      var complete = rows.length > 0 && done === rows.length;
      var players = [];
      rows.forEach(function (r) {
        var sides = complete ? resultSides(r.RES) : null;
        [[r.p1, 0], [r.p2, 1]].forEach(function (x) {
          var p = x[0];
          if (!p || isBye(p)) return;
          var pts = realPoints(p.Pts) + (sides ? (RESULT_POINTS[sides[x[1]]] || 0) : 0);
          players.push({ name: p.name || '?', ref: p.Ref, rating: p.Rating && p.Rating !== '0' ? String(p.Rating) : '', pts: pts });
        });
      });
      players.sort(function (a, b) {
        return b.pts - a.pts || ratingValue(b.rating) - ratingValue(a.rating) || (a.name < b.name ? -1 : 1);
      });
      table = {
        header: ['Pl', 'Nom', 'Elo', 'Pts'],
        kinds: ['pl nb', 'nom', 'nb', 'nb pts'],
        titles: ['Place', '', '', 'Points'],
        nameAt: 1,
        legend: [],
        rows: players.map(function (p, i) {
          return { cells: [i + 1, p.name, p.rating, pointsText(p.pts)], link: cardLink(info.TrnID, p.Ref, p.name) };
        })
      };
      byId('classement-titre').textContent = (info.Nom || info.TrnID) + ' – ' +
        (complete ? 'après la ronde ' + info.cur_ronde : 'avant la ronde ' + info.cur_ronde);
      provisional(byId('provisoire'), info.cur_ronde, done, rows.length);
      byId('maj').textContent = freshness(kept);
      links(info.TrnID, info.cur_ronde);
      note.textContent = 'Classement aux points, départages non calculés ; ' +
        'seuls les joueurs appariés à la ronde ' + info.cur_ronde + ' y figurent.';
      draw();
    }

    function load() {
      getKept('/getevent').then(function (got) {
        if (!fromEvent(got.json, wanted, got.kept)) throw new Error('no table');
      }).catch(function (e) {
        if (isOffline(e) && table) throw e;
        return getKept('/mod/ronde.tbl/' + enc(wanted || '') + '/').then(function (got) {
          pauseNotice(false);
          fromFeed(got.json, got.kept);
        });
      }).catch(function (e) {
        if (isOffline(e) && table) {
          // the table shown stays, under the offline notice
          offlineNotice(liveAt || pageKeptAt, load);
          return;
        }
        if (isPause(e)) {
          // the table already shown stays
          pauseNotice(true, load);
          if (!table) state.textContent = '';
          state.classList.remove('erreur');
          return;
        }
        fail('Impossible de lire le classement (' + e.message + ').');
      });
    }
    load();
    var every = setting('data-refresh', 0);
    if (every > 0) setInterval(function () { load(); showAnnouncement(); }, every * 1000);
  }

  // ---- a player's card: his rounds, place and tie-breaks; a search by name ----

  // The pairing files' title codes, as a player knows them.
  var TITLES = { g: 'GM', m: 'MI', f: 'MF', c: 'CM', gf: 'GMF', mf: 'MIF', ff: 'MFF', cf: 'CMF' };

  // A round's result as the player sees it, from its code and points.
  var FORFEIT_CODES = { 4: true, 5: true, 6: true };
  function roundResult(round) {
    if (round.adv === 'EXEMPT') return 'Exempt (' + pointsText(round.pts) + ')';
    if (!round.code) return round.adv ? '…' : '–';
    return pointsText(round.pts) + (FORFEIT_CODES[round.code] ? ' (forfait)' : '');
  }

  function cardPage() {
    var m = /^\/page\/joueur(?:\/([^\/]*))?(?:\/([^\/]*))?/.exec(location.pathname) || [];
    var trn = m[1] ? decodeURIComponent(m[1]) : (query('t') || '');
    var ref = m[2] ? decodeURIComponent(m[2]) : '';
    var byName = query('nom');
    var state = byId('etat');
    var filter = byId('filtre');
    var found = byId('trouves');
    var card = null, list = null;

    function fail(text) { state.textContent = text; state.classList.add('erreur'); }

    function tabs(extra, current) {
      var nav = byId('tournois');
      nav.textContent = '';
      if (!extra || extra.length < 2) return;
      extra.forEach(function (t) {
        var a = el('a', { href: '/page/joueur/' + enc(t.Title), text: t.Title });
        if (t.Title === current) a.setAttribute('aria-current', 'page');
        nav.appendChild(a);
      });
    }

    function search() {
      found.textContent = '';
      var needle = fold(filter.value.trim());
      if (!list || !needle) return;
      var shown = 0;
      list.joueurs.forEach(function (j) {
        if (shown >= 30 || fold(j[1]).indexOf(needle) < 0) return;
        shown++;
        found.appendChild(el('li', null, el('a', { href: cardLink(list.TrnID, j[0]) }, highlighted(String(j[1]), needle),
          j[2] ? el('span', { className: 'details', text: String(j[2]) }) : null)));
      });
      if (!shown) found.appendChild(el('li', { className: 'etat', text: 'Aucun joueur ne correspond à « ' + filter.value.trim() + ' ».' }));
    }

    function draw(c, kept) {
      var me = c.joueur;
      byId('carte').hidden = false;
      byId('fiche-nom').textContent = me.name + (TITLES[me.titre] ? ' (' + TITLES[me.titre] + ')' : '');
      document.title = me.name + ' · ' + (c.Nom || c.TrnID);
      byId('maj').textContent = freshness(kept);
      var results = c.resultats || [0, 0];
      provisional(byId('provisoire'), c.ronde, results[0], results[1]);
      var id = byId('identite');
      id.textContent = '';
      function line(label, value) {
        if (value === undefined || value === null || value === '') return;
        id.appendChild(el('dt', { text: label }));
        id.appendChild(el('dd', { text: String(value) }));
      }
      line('Tournoi', c.Nom || c.TrnID);
      line('Elo', me.Rating ? me.Rating + (me.type_elo ? ' ' + me.type_elo : '') : '');
      line('Fédération', me.fede);
      line('Club', me.club);
      line('Ligue', me.ligue);
      line('Place', me.Pl ? me.Pl + (me.Pl === 1 ? 'er' : 'e') + (results[0] < results[1] ? ' (provisoire)' : '') : '');
      line('Points', pointsText(me.Pts));
      (me.dep || []).forEach(function (d) {
        var value = d.abbr === 'Perf' ? String(Math.round(Number(d.val))) : pointsText(d.val);
        line(d.abbr + (d.nom ? ' (' + d.nom + ')' : ''), value);
      });
      var t = byId('parties');
      t.textContent = '';
      t.appendChild(el('thead', null, el('tr', null,
        el('th', { className: 'nb', scope: 'col' }, el('abbr', { title: 'Ronde', text: 'Rd' })),
        el('th', { scope: 'col', text: 'Adversaire' }),
        el('th', { className: 'nb', scope: 'col' }, el('abbr', { title: 'Résultat', text: 'Rés.' })),
        el('th', { className: 'nb', scope: 'col' }, el('abbr', { title: 'Score après la ronde', text: 'Total' })))));
      var tb = el('tbody');
      (c.rondes || []).forEach(function (r) {
        var who;
        if (r.adv === 'EXEMPT') who = el('span', { className: 'adv', text: 'Exempt' });
        else if (!r.adv) who = el('span', { className: 'adv', text: 'Pas apparié' });
        else {
          var under = [];
          if (r.adv.Rating) under.push(String(r.adv.Rating));
          if (r.ech) under.push('éch. ' + r.ech);
          who = el('a', { className: 'adv', href: cardLink(c.TrnID, r.adv.Ref) },
            el('span', { className: 'couleur ' + (r.couleur === 'B' ? 'b' : r.couleur === 'N' ? 'n' : ''),
              title: r.couleur === 'B' ? 'Blancs' : r.couleur === 'N' ? 'Noirs' : '' }),
            el('span', { className: 'texte' },
              el('span', { className: 'nom', text: r.adv.name }),
              under.length ? el('span', { className: 'details', text: under.join(' · ') }) : null));
        }
        tb.appendChild(el('tr', { 'data-ronde': r.r },
          el('td', { className: 'nb', text: String(r.r) }),
          el('td', { className: 'adversaire' }, who),
          el('td', { className: 'nb res', text: roundResult(r) }),
          el('td', { className: 'nb', text: pointsText(r.total) })));
      });
      t.appendChild(tb);
      state.textContent = '';
      state.classList.remove('erreur');
    }

    function loadCard() {
      getKept('/mod/zedu.fiche/' + enc(trn) + '/' + enc(ref)).then(function (got) {
        pauseNotice(false);
        card = got.json;
        draw(card, got.kept);
      }).catch(function (e) {
        if (isOffline(e) && card) { offlineNotice(liveAt || pageKeptAt, loadCard); return; }
        if (isPause(e)) { pauseNotice(true, loadCard); return; }
        fail('Impossible de lire la fiche du joueur (' + e.message + ').');
      });
    }

    function loadList() {
      return getJSON('/mod/zedu.fiche/' + enc(trn)).then(function (got) {
        list = got;
        trn = got.TrnID;
        tabs(got.extra, got.TrnID);
        search();
        return got;
      });
    }

    filter.addEventListener('input', search);
    if (ref) {
      loadCard();
      loadList().catch(function () { /* the search waits for the network */ });
    } else {
      loadList().then(function (got) {
        if (byName) {
          var wantedName = normaliseName(byName);
          var hit = got.joueurs.filter(function (j) { return normaliseName(j[1]) === wantedName; })[0];
          if (hit) {
            ref = String(hit[0]);
            history.replaceState(null, '', cardLink(got.TrnID, ref));
            loadCard();
            return;
          }
          filter.value = byName;
          search();
        }
        state.classList.remove('erreur');
        state.textContent = 'Tapez un nom pour trouver la fiche d\'un joueur (' + got.joueurs.length + ' joueurs).';
      }).catch(function (e) {
        if (isPause(e)) { pauseNotice(true, cardPage); return; }
        fail('Impossible de lire la liste des joueurs (' + e.message + ').');
      });
    }
    var every = setting('data-refresh', 0);
    if (every > 0) setInterval(function () { if (ref) loadCard(); showAnnouncement(); }, every * 1000);
  }

  function normaliseName(name) { return String(name).replace(/\s+/g, ' ').trim(); }

  // ---- login page ----

  function loginPage() {
    var msg = byId('message');
    var text = msg.textContent.trim();
    if (text === 'auth NOK') {
      msg.classList.add('erreur');
      msg.textContent = 'Utilisateur ou mot de passe incorrect (auth NOK).';
    } else if (/^Hello /.test(text)) {
      byId('connecte').hidden = false;
    }
    var user = byId('username');
    if (user) user.focus();
  }

  // ---- check-in page: every player of every tournament, with a check box ----

  function checkinPage() {
    var box = byId('liste-pointage');
    var state = byId('etat');
    var filter = byId('filtre');
    var count = byId('compteur');
    var rows = [];
    filter.value = '';

    function present(r) { return r.Pointe === true || r.Pointe === 1 || r.Pointe === '1' || r.Pointe === 'True'; }

    function tally() {
      var n = rows.filter(present).length;
      count.textContent = n + ' pointé' + (n > 1 ? 's' : '') + ' sur ' + rows.length;
    }

    function draw() {
      var needle = fold(filter.value.trim());
      box.textContent = '';
      var t = el('table', { className: 'classement pointage' });
      var labels = (body.getAttribute('data-labels') || '').split(/[;,]/).map(function (s) { return s.trim(); });
      var head = el('tr',
        null,
        el('th', { scope: 'col', text: labels[0] || 'Présent' }),
        el('th', { scope: 'col', text: labels[1] || 'Nom' }),
        el('th', { scope: 'col', className: 'en-plus', text: labels[2] || 'Tournoi' }),
        el('th', { scope: 'col', className: 'nb en-plus', text: labels[3] || 'Elo' }),
        el('th', { scope: 'col', className: 'en-plus', text: labels[4] || 'Club' }));
      t.appendChild(el('thead', null, head));
      var tb = el('tbody');
      rows.forEach(function (r) {
        var name = (r.Nom || '') + (r.Prenom ? ' ' + r.Prenom : '');
        if (needle && fold(name).indexOf(needle) < 0) return;
        var check = el('input', { type: 'checkbox', 'aria-label': 'Pointer ' + name });
        check.checked = present(r);
        var trn = String(r.TrnID || '');
        var elo = String(r.Elo === null || r.Elo === undefined ? '' : r.Elo);
        var club = String(r.Club || '');
        // On a phone the three last columns make a second line under the name.
        var under = el('span', { className: 'sous-ligne', text: [trn, elo, club].filter(Boolean).join(' · ') });
        var tr = el('tr', { className: present(r) ? 'present' : '' },
          el('td', { className: 'case' }, el('label', { className: 'zone-case' }, check)),
          el('td', { className: 'nom' }, highlighted(name, needle), under),
          el('td', { className: 'en-plus', text: trn }),
          el('td', { className: 'nb en-plus', text: elo }),
          el('td', { className: 'en-plus', text: club }));
        check.addEventListener('change', function () {
          var want = check.checked;
          check.disabled = true;
          var url = '/jupdate/?Nom=' + enc(r.Nom || '') + '&Prenom=' + enc(r.Prenom || '') + '&get_ref=' + enc(r.Ref) +
            '&TrnID=' + enc(r.TrnID || '') + '&Pointe=' + (want ? 'true' : 'false');
          getJSON(url).then(function (reply) {
            var data = reply && reply.data ? reply.data : {};
            // A refusal carries its reason in data.error; 0 rows: the player is not in the file.
            if (data.error) throw new Error(String(data.error));
            if (data.nbr === 0) throw new Error('joueur introuvable dans le fichier du tournoi');
            if (!(data.nbr >= 1)) throw new Error('pointage refusé');
            r.Pointe = want;
            tr.className = want ? 'present' : '';
            state.textContent = '';
            state.classList.remove('erreur');
            tally();
          }).catch(function (e) {
            check.checked = !want;
            state.textContent = 'Échec pour ' + name + ' : ' + e.message;
            state.classList.add('erreur');
          }).then(function () { check.disabled = false; });
        });
        tb.appendChild(tr);
      });
      t.appendChild(tb);
      box.appendChild(t);
    }

    filter.addEventListener('input', draw);
    getJSON('/get_olist/').then(function (reply) {
      rows = reply && Array.isArray(reply.data) ? reply.data : [];
      state.classList.remove('erreur');
      state.textContent = rows.length ? '' : 'Aucun joueur (connexion arbitre nécessaire).';
      tally();
      draw();
    }).catch(function (e) {
      state.textContent = 'Impossible de lire la liste des joueurs (' + e.message + ').';
      state.classList.add('erreur');
    });
  }

  // ---- the phone's copies, for a network that drops ----
  // The service worker keeps the pages, their files and their last data. Browsers give it
  // only to a secure origin (https, or this machine): elsewhere the pages keep what they
  // show in memory alone. It is told the page and its files, which came before it did.
  var KEPT_PAGES = { home: true, pairing: true, ronde: true, ls: true, info: true, joueur: true };
  function keepOffline() {
    if (!KEPT_PAGES[page] || !('serviceWorker' in navigator) || !window.isSecureContext) return;
    navigator.serviceWorker.register('/mirvane.sw.js').then(function () {
      return navigator.serviceWorker.ready;
    }).then(function (reg) {
      var urls = [location.pathname + location.search];
      var files = document.querySelectorAll('link[rel~="stylesheet"], link[rel~="icon"], script[src]');
      for (var i = 0; i < files.length; i++) urls.push(files[i].getAttribute('href') || files[i].getAttribute('src'));
      if (reg.active) reg.active.postMessage({ garder: urls });
    }).catch(function () { /* no copies: the page works all the same */ });
  }

  // ---- start ----

  markMenu();
  if (pageKeptAt) offlineNotice(pageKeptAt);
  keepOffline();
  showAnnouncement();
  var pages = {
    home: homePage,
    pairing: pairingPage,
    ronde: roundPage,
    ls: standingsPage,
    login: loginPage,
    pointage: checkinPage,
    joueur: cardPage
  };
  if (pages[page]) pages[page]();
})();
