'use strict';
// gemini.google.com for the browser tests: fixture pages by the last part of
// their address, the pictures on Google's picture hosts (the extension's
// worker fetches them), and every other request of the page refused as for a
// browser that is not signed in, unless `answer(req, url)` answers it.
const { fixture } = require('./browser');

const TINY_PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');
const PICTURE_HOSTS = ['lh3.googleusercontent.com', 'lh3.google.com'];

// Message i of gemini_thread.html, oldest first.
function threadText(i) {
  return i % 2 ? `Answer ${(i + 1) / 2}: feed it twice on day ${(i + 1) / 2}.` : `Question ${i / 2 + 1}: how is the starter on day ${i / 2 + 1}?`;
}

// Returns what the page asked for: `pictures` (addresses), `requests` (other paths).
async function routeGeminiSite(ctx, { pages, fallbackPage = null, answer = null }) {
  const site = { pictures: [], requests: [] };
  await ctx.route('**/*', async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    if (url.hostname === '127.0.0.1') return route.continue();
    if (PICTURE_HOSTS.includes(url.hostname)) {
      site.pictures.push(url.href);
      return route.fulfill({ status: 200, contentType: 'image/png', body: TINY_PNG });
    }
    if (url.hostname !== 'gemini.google.com') return route.fulfill({ status: 404, body: '' });
    if (req.isNavigationRequest()) {
      const page = pages[url.pathname.split('/').filter(Boolean).pop()] || fallbackPage;
      return page ? route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: fixture(page) }) : route.fulfill({ status: 404, body: '' });
    }
    site.requests.push(url.pathname);
    const answered = answer && answer(req, url);
    return route.fulfill(answered || { status: 401, contentType: 'text/plain', body: '' });
  });
  return site;
}

module.exports = { TINY_PNG, threadText, routeGeminiSite };
