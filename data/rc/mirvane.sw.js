/* The portal's service worker: the phone's copies of the pages that show the event, their
   style sheet, script and icon, and their last data, for a venue whose Wi-Fi drops.
   The network always comes first: a copy is answered only when the network fails, and then
   marked with the time it was read (the page header X-Mirvane-Hors-Ligne, the attribute
   data-hors-ligne of a page's <body>), so that no copy is ever shown as current. Writes,
   the login and the arbiters' pages never come here. */
'use strict';

var STORE = 'mirvane-copies-1';
// Copies kept at most; the ones changed longest ago go first.
var MAX_COPIES = 80;
// The time a copy was last read from the server is kept beside it under this key.
var READ_MARK = '__lu';
var KEPT = /^\/(page\/(home|info|ls|joueur)|pairing\/|mod\/ronde\.page|mod\/ronde\.tbl\/|mod\/zedu\.fiche|mod\/annonce$|getevent$|rc\/|rex\/)/;

self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (event) {
  event.waitUntil(caches.keys().then(function (names) {
    return Promise.all(names.filter(function (n) { return n !== STORE; }).map(function (n) { return caches.delete(n); }));
  }).then(function () { return self.clients.claim(); }));
});

function keyOf(url) { return url.pathname + url.search; }
function markOf(key) { return key + (key.indexOf('?') < 0 ? '?' : '&') + READ_MARK; }

function isPausePage(res) {
  if (!/^text\/html/i.test(res.headers.get('Content-Type') || '')) return Promise.resolve(false);
  return res.clone().text().then(function (text) { return /<body[^>]*\sdata-page="pause"/.test(text); });
}

// Keeps what the server answered for `key` (a copy changed only when its entity tag did) and
// the time it was read.
function remember(key, res) {
  if (!res.ok || res.redirected || res.type !== 'basic' || res.status !== 200) return Promise.resolve();
  return isPausePage(res).then(function (pause) {
    if (pause) return;
    return caches.open(STORE).then(function (store) {
      return store.match(key, { ignoreVary: true }).then(function (old) {
        var tag = res.headers.get('ETag');
        if (old && tag && old.headers.get('ETag') === tag) return;
        return store.put(key, res);
      }).then(function () {
        return store.put(markOf(key), new Response(String(Date.now())));
      }).then(function () { return trim(store); });
    });
  }).catch(function () { /* a copy not kept */ });
}

function trim(store) {
  return store.keys().then(function (requests) {
    var copies = requests.filter(function (r) { return r.url.indexOf(READ_MARK) < 0; });
    var over = copies.slice(0, Math.max(0, copies.length - MAX_COPIES));
    return Promise.all(over.map(function (r) {
      var key = keyOf(new URL(r.url));
      return Promise.all([store.delete(r), store.delete(markOf(key))]);
    }));
  });
}

// The copy of `key` marked with the time it was read; nothing when there is none.
function copyOf(key, navigation) {
  return caches.open(STORE).then(function (store) {
    return Promise.all([store.match(key, { ignoreVary: true }), store.match(markOf(key))]);
  }).then(function (found) {
    var copy = found[0];
    if (!copy) return null;
    return (found[1] ? found[1].text() : Promise.resolve('0')).then(function (readAt) {
      var at = String(Number(readAt) || 0);
      var headers = new Headers(copy.headers);
      headers.set('X-Mirvane-Hors-Ligne', at);
      // The copy's body is kept decoded.
      headers.delete('Content-Encoding');
      headers.delete('Content-Length');
      if (!navigation) return new Response(copy.body, { status: 200, headers: headers });
      return copy.text().then(function (html) {
        html = html.replace(/<body\b/i, '<body data-hors-ligne="' + at + '"');
        return new Response(html, { status: 200, headers: headers });
      });
    });
  });
}

self.addEventListener('fetch', function (event) {
  var req = event.request;
  if (req.method !== 'GET') return;
  var url = new URL(req.url);
  if (url.origin !== self.location.origin || !KEPT.test(url.pathname)) return;
  var key = keyOf(url);
  var navigation = req.mode === 'navigate';
  var network = fetch(req).then(function (res) { return { res: res, kept: res.clone() }; });
  event.respondWith(network.then(function (got) { return got.res; }, function (failure) {
    return copyOf(key, navigation).then(function (copy) {
      if (!copy) throw failure;
      return copy;
    });
  }));
  event.waitUntil(network.then(function (got) { return remember(key, got.kept); }, function () { return null; }));
});

// A page tells the files it came with, which reached it before this worker did.
self.addEventListener('message', function (event) {
  var urls = event.data && Array.isArray(event.data.garder) ? event.data.garder : [];
  event.waitUntil(caches.open(STORE).then(function (store) {
    return Promise.all(urls.slice(0, 10).map(function (u) {
      var url;
      try { url = new URL(u, self.location.origin); } catch (e) { return null; }
      if (url.origin !== self.location.origin || !KEPT.test(url.pathname)) return null;
      var key = keyOf(url);
      return store.match(key, { ignoreVary: true }).then(function (have) {
        if (have) return null;
        return fetch(url.href, { credentials: 'same-origin' }).then(function (res) { return remember(key, res); });
      }).catch(function () { return null; });
    }));
  }));
});
