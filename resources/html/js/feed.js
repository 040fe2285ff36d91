// The news feed: the links found on the watched pages, newest first, by site
// and page, with search, read marks, spam marks, favourites and the article
// behind a link in a side panel.
//
// Everything that comes from the database (titles, addresses, site names) is
// put into the page as text. The only markup inserted is the article the
// server's extraction made, in the panel's own element.

import { RequestError, command, encoded, restDelete, restGet, restPost, restPut } from './api.js';

const pageSize = 30;
const addressSettings = new URLSearchParams(location.hash.slice(1));
// Seconds between two looks at the server; "#refresh=N" in the address sets
// another.
const refreshSeconds = Number(addressSettings.get('refresh')) || 60;
// Seconds a read may take before the server counts as not answering (one
// that hangs, such as a stopped process, would hold the page's refresh for
// good): well above a reply's time on a busy machine, which includes the
// server's own wait of up to 5 s for a database another program holds.
// "#readLimit=N" in the address sets another.
const readLimitMs = (Number(addressSettings.get('readLimit')) || 10) * 1000;

const $ = id => document.getElementById(id);

const state = {
    view: { kind: 'all', id: 0 },
    unreadOnly: false,
    words: [],
    loaded: 0, // top-level links shown
    hosts: new Map(), // id -> { id, host, pages: [pageId] }
    pages: new Map(), // id -> { id, url, title, hostId }
    links: new Map(), // id -> link row of the listing shown
    favourites: new Map(), // link address -> favourite row
    counts: new Map(), // links path -> unread links, as last read
    description: 0, // number of the latest description asked for
    listing: 0, // number of the latest listing asked for
};

// ---- small helpers -------------------------------------------------------

// Every read of the page is limited in time; its writes and the article,
// which waits for the page behind the link to load, are not.
function read(path, what) {
    return restGet(path, what, readLimitMs);
}

function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) {
        made.className = className;
    }
    if (text !== undefined && text !== null) {
        made.textContent = String(text);
    }
    return made;
}

function button(text, action, label) {
    const made = element('button', 'action', text);
    made.type = 'button';
    made.dataset.action = action;
    if (label) {
        made.setAttribute('aria-label', label);
        made.title = label;
    }
    return made;
}

// Only web addresses become links: a stored "javascript:" or "data:" address
// stays text.
function webAddress(text) {
    try {
        const url = new URL(String(text || ''));
        return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
    } catch (e) {
        return null;
    }
}

// A web address as a link that opens in a tab of its own; anything else as
// plain text.
function linkTo(address, className, text) {
    const web = webAddress(address);
    if (!web) {
        return element('span', className, text);
    }
    const link = element('a', className, text);
    link.href = web;
    link.target = '_blank';
    link.rel = 'noopener noreferrer';
    return link;
}

// The title of a link or favourite row, its address when it has none.
function titleOf(row) {
    return linkTo(row.url, 'title', String(row.title || '').trim() || String(row.url || ''));
}

function hostOf(text) {
    try {
        return new URL(String(text || '')).hostname;
    } catch (e) {
        return '';
    }
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function dateText(seconds) {
    const number = Number(seconds);
    return number > 0 ? dateFormat.format(new Date(number * 1000)) : '';
}

function showError(error) {
    if (!(error instanceof RequestError)) {
        console.error(error);
    }
    const line = $('error');
    line.textContent = error instanceof RequestError ? error.message : 'Something went wrong on this page.';
    line.hidden = false;
    if (error instanceof RequestError && error.unanswered) {
        // Whether new links wait is not known while the server is away.
        showStatus(null);
    }
}

function clearError() {
    $('error').hidden = true;
    $('error').textContent = '';
}

// What the last action did, until the next one.
function showNotice(text) {
    $('notice').textContent = text;
    $('notice').hidden = false;
}

// Runs a user's action; a failure is said in the error line and leaves the
// page as it was.
async function act(work) {
    clearError();
    $('notice').hidden = true;
    try {
        await work();
    } catch (error) {
        showError(error);
    }
}

function showCount(badge, count) {
    if (count === undefined) {
        return;
    }
    badge.dataset.count = String(count);
    badge.textContent = count > 0 ? String(count) : '';
    badge.classList.toggle('unread', count > 0);
}

// ---- sites and pages -----------------------------------------------------

// The unread links a view shows: its groups are whole, so a link grouped
// under a link of another page counts in the views of both pages.
async function unreadCount(path) {
    const reply = await read(`${path}?sort=date&showed=0&range=0,0`, 'count the unread links');
    return reply && Number(reply.count) || 0;
}

async function loadSites() {
    const [hostRows, pageRows, configRows] = await Promise.all([
        read('/host', 'read the sites'),
        read('/page', 'read the pages'),
        read('/config', 'read the pages'),
    ]);
    const hosts = new Map();
    for (const row of hostRows || []) {
        if (!Number(row.deleted)) {
            hosts.set(Number(row.id), { id: Number(row.id), host: String(row.host || ''), pages: [] });
        }
    }
    const hostOfPage = new Map();
    for (const row of configRows || []) {
        hostOfPage.set(Number(row.pageId), Number(row.hostId));
    }
    const pages = new Map();
    for (const row of pageRows || []) {
        const id = Number(row.id);
        const hostId = hostOfPage.get(id) || 0;
        pages.set(id, { id, url: String(row.url || ''), title: String(row.title || ''), hostId });
        if (hosts.has(hostId)) {
            hosts.get(hostId).pages.push(id);
        }
    }
    state.hosts = hosts;
    state.pages = pages;
    renderSites();
}

function pageName(page) {
    return page.title.trim() || page.url;
}

function renderSites() {
    const list = $('site-list');
    list.replaceChildren();
    const sorted = [...state.hosts.values()].sort((a, b) => a.host.localeCompare(b.host));
    const openHost = state.view.kind === 'host' ? state.view.id
        : state.view.kind === 'page' ? (state.pages.get(state.view.id) || {}).hostId : 0;
    for (const host of sorted) {
        const item = element('li');
        const choose = element('button', 'view site');
        choose.type = 'button';
        choose.dataset.view = 'host';
        choose.dataset.id = String(host.id);
        choose.append(element('span', 'name', host.host), countBadge(`/hosts/${host.id}/links`));
        item.append(choose);
        if (host.id === openHost) {
            const pages = element('ul', 'pages');
            for (const pageId of host.pages) {
                const page = state.pages.get(pageId);
                const pick = element('button', 'view page');
                pick.type = 'button';
                pick.dataset.view = 'page';
                pick.dataset.id = String(pageId);
                pick.title = page.url;
                pick.append(element('span', 'name', pageName(page)), countBadge(`/pages/${pageId}/links`));
                const entry = element('li');
                entry.append(pick);
                pages.append(entry);
            }
            item.append(pages);
        }
        list.append(item);
    }
    $('no-sites').hidden = state.hosts.size > 0;
    markChosenView();
}

// A count as last read, until the next one comes.
function countBadge(path) {
    const badge = element('span', 'count');
    badge.dataset.path = path;
    showCount(badge, state.counts.get(path));
    return badge;
}

function markChosenView() {
    for (const choice of document.querySelectorAll('button.view')) {
        const kind = choice.dataset.view;
        const chosen = kind === state.view.kind
            && (kind === 'all' || kind === 'favourites' || Number(choice.dataset.id) === state.view.id);
        choice.classList.toggle('chosen', chosen);
        if (chosen) {
            choice.setAttribute('aria-current', 'true');
        } else {
            choice.removeAttribute('aria-current');
        }
    }
}

// The unread links of all sites, of each site and of the pages shown, as
// each view shows them.
async function loadCounts() {
    const badges = [$('count-all'), ...document.querySelectorAll('#site-list .count')];
    const counts = await Promise.all(badges.map(badge => unreadCount(badge.dataset.path)));
    badges.forEach((badge, i) => {
        state.counts.set(badge.dataset.path, counts[i]);
        showCount(badge, counts[i]);
    });
}

// ---- the links -----------------------------------------------------------

function linksPath() {
    switch (state.view.kind) {
    case 'host':
        return `/hosts/${state.view.id}/links`;
    case 'page':
        return `/pages/${state.view.id}/links`;
    default:
        return '/links';
    }
}

function viewTitle() {
    if (state.view.kind === 'host') {
        return (state.hosts.get(state.view.id) || { host: 'Site' }).host;
    }
    if (state.view.kind === 'page') {
        const page = state.pages.get(state.view.id);
        return page ? pageName(page) : 'Page';
    }
    return state.view.kind === 'favourites' ? 'Favourites' : 'All sites';
}

function listingQuery(offset) {
    let query = `sort=date&range=${offset},${offset + pageSize}`;
    if (state.unreadOnly) {
        query += '&showed=0';
    }
    if (state.words.length) {
        // The words joined by "+", the whole encoded twice.
        query += '&search=' + encodeURIComponent(state.words.map(encodeURIComponent).join('+'));
    }
    return query;
}

function rowOf(link) {
    const row = element('li', 'link');
    row.dataset.id = String(link.id);
    row.dataset.url = String(link.url || '');
    state.links.set(Number(link.id), link);
    const read = Number(link.showed) !== 0;
    row.classList.toggle('unread', !read);

    const body = element('div', 'body');
    const heading = titleOf(link);
    const page = state.pages.get(Number(link.pageId));
    const meta = element('div', 'meta');
    meta.append(element('span', 'site', hostOf(link.url) || (page ? hostOf(page.url) : '')));
    if (page) {
        meta.append(element('span', 'page', pageName(page)));
    }
    const date = dateText(link.date);
    if (date) {
        meta.append(element('time', 'date', date));
    }
    body.append(heading, meta);

    const actions = element('div', 'actions');
    const favourite = button('☆', 'favourite', 'Keep as a favourite');
    actions.append(
        button('Mark read', 'read', 'Mark this link read'),
        button('Spam', 'spam', "Spam: store this link's folder as a spam pattern, mark its links read "
            + 'and store no new link whose address contains it'),
        favourite,
        button('Article', 'describe', 'Show the article in the side panel'));
    row.append(element('span', 'dot'), body, actions);
    showFavourite(row);
    return row;
}

function showFavourite(row) {
    const favourite = row.querySelector('button[data-action="favourite"]');
    if (!favourite) {
        return;
    }
    const kept = state.favourites.has(row.dataset.url);
    favourite.textContent = kept ? '★' : '☆';
    favourite.setAttribute('aria-pressed', String(kept));
    const label = kept ? 'A favourite: press to remove it' : 'Keep as a favourite';
    favourite.title = label;
    favourite.setAttribute('aria-label', label);
}

// The listing gives each group whole: the link at its head, then every link
// grouped under it at any depth, each row naming its head ("headId"). They
// are shown under the head, newest first.
function appendLinks(rows) {
    const list = $('links');
    const listed = new Set(rows.map(link => Number(link.id)));
    const top = [];
    const grouped = new Map();
    for (const link of rows) {
        const head = Number(link.headId) || 0;
        if (head && head !== Number(link.id) && listed.has(head)) {
            if (!grouped.has(head)) {
                grouped.set(head, []);
            }
            grouped.get(head).push(link);
        } else {
            top.push(link);
        }
    }
    for (const link of top) {
        const row = rowOf(link);
        const members = grouped.get(Number(link.id));
        if (members) {
            const group = element('ol', 'grouped');
            for (const member of members) {
                group.append(rowOf(member));
            }
            row.append(group);
        }
        list.append(row);
    }
    return top.length;
}

async function loadLinks(more = false) {
    const asked = ++state.listing;
    const offset = more ? state.loaded : 0;
    const reply = await read(`${linksPath()}?${listingQuery(offset)}`, 'read the links');
    if (asked !== state.listing) {
        return; // a newer listing is on its way
    }
    const rows = reply && Array.isArray(reply.entity) ? reply.entity : [];
    if (!more) {
        $('links').replaceChildren();
        state.links.clear();
        state.loaded = 0;
    }
    const shown = appendLinks(rows);
    state.loaded += shown;
    $('more').hidden = shown < pageSize;
    const empty = $('links').children.length === 0;
    $('empty').hidden = !empty;
    $('empty').textContent = state.words.length ? 'No title holds these words.'
        : state.unreadOnly ? 'Nothing unread here.' : 'No links here yet.';
}

async function loadFavourites() {
    const rows = await read('/favorites', 'read the favourites');
    const favourites = new Map();
    for (const row of Array.isArray(rows) ? rows : []) {
        favourites.set(String(row.url || ''), row);
    }
    state.favourites = favourites;
    $('count-favourites').dataset.count = String(favourites.size);
    $('count-favourites').textContent = favourites.size ? String(favourites.size) : '';
    for (const row of document.querySelectorAll('#links li.link')) {
        showFavourite(row);
    }
    renderFavourites(Array.isArray(rows) ? rows : []);
}

function renderFavourites(rows) {
    const list = $('favourites');
    list.replaceChildren();
    for (const favourite of rows) {
        const row = element('li', 'link favourite');
        row.dataset.id = String(favourite.id);
        const body = element('div', 'body');
        const heading = titleOf(favourite);
        const meta = element('div', 'meta');
        meta.append(element('span', 'site', favourite.host || hostOf(favourite.url)));
        const date = dateText(favourite.date);
        if (date) {
            meta.append(element('time', 'date', date));
        }
        body.append(heading, meta);
        const actions = element('div', 'actions');
        actions.append(button('Remove', 'unfavourite', 'Remove from the favourites'));
        row.append(element('span', 'dot'), body, actions);
        list.append(row);
    }
    if (state.view.kind === 'favourites') {
        $('empty').hidden = rows.length > 0;
        $('empty').textContent = 'No favourites yet: the star of a link keeps it here.';
    }
}

// ---- what the user does --------------------------------------------------

// The link of a row, as the listing gave it.
function linkOf(row) {
    const link = state.links.get(Number(row.dataset.id)) || {};
    return {
        id: Number(row.dataset.id),
        url: String(link.url || row.dataset.url || ''),
        href: String(link.href || ''),
        title: row.querySelector('.title').textContent,
        pageId: Number(link.pageId) || 0,
    };
}

// A head is read with the links of its group, shown under it; a link of a
// group alone.
function markShownRead(row) {
    row.classList.remove('unread');
    for (const member of row.querySelectorAll('li.link')) {
        member.classList.remove('unread');
    }
}

async function markRead(row) {
    const link = linkOf(row);
    const page = state.pages.get(link.pageId) || null;
    await restPut(`/links/${link.id}`, {
        f: 'showed',
        pageUrl: encoded(page ? page.url : ''),
        host: encoded(hostOf(link.url)),
        url: encoded(link.url),
        watchTime: 0,
    }, 'mark the link read');
    markShownRead(row);
    await Promise.all([loadCounts(), loadStatus()]);
}

async function spamPatterns() {
    const rows = await read('/spam', 'read the spam patterns');
    return (Array.isArray(rows) ? rows : []).map(row => String(row.url || ''));
}

// Spam takes in the links of a folder: the server stores as the pattern the
// narrowest folder of the link that holds other stored links too, marks the
// links under it read, and the scanner stores no new link whose address
// contains it. With no such folder only the link itself is marked read.
async function markSpam(row) {
    const link = linkOf(row);
    const before = new Set(await spamPatterns());
    await restPut(`/links/${link.id}`, { f: 'spam' }, 'mark the link as spam');
    const covering = (await spamPatterns()).filter(pattern => pattern && link.url.startsWith(pattern + '/'));
    const stored = covering.find(pattern => !before.has(pattern));
    if (stored) {
        showNotice(`Stored the spam pattern ${stored}: the links under it are marked read, `
            + 'and no new link whose address contains it will be stored.');
    } else if (covering.length) {
        showNotice(`${covering[0]} is a spam pattern already: nothing was changed.`);
    } else {
        showNotice('Only this link was marked read: no other stored link shares a folder with it, '
            + 'so no spam pattern was stored.');
    }
    await Promise.all([loadLinks(), loadCounts(), loadStatus()]);
}

async function toggleFavourite(row) {
    const kept = state.favourites.get(row.dataset.url);
    if (kept) {
        await restDelete(`/favorites/${Number(kept.id)}`, 'remove the favourite');
    } else {
        const link = linkOf(row);
        // A favourite made here: kv_sync gives it its key and sends it.
        const reply = await restPost('/favorite', {
            pageId: link.pageId,
            isFavorite: 1,
            url: encoded(link.url),
            href: encoded(link.href || link.url),
            title: encoded(link.title),
            date: Math.floor(Date.now() / 1000),
            syncHash: '',
            device: 0,
            sended: 0,
        }, 'keep the favourite');
        if (!reply || !(Number(reply.id) > 0)) {
            throw new RequestError('Could not keep the favourite: the server stored nothing.');
        }
    }
    await loadFavourites();
}

async function removeFavourite(row) {
    await restDelete(`/favorites/${Number(row.dataset.id)}`, 'remove the favourite');
    await loadFavourites();
}

async function markAllRead() {
    await restDelete(linksPath(), 'mark the links read');
    await Promise.all([loadLinks(), loadCounts(), loadStatus()]);
}

async function describe(row) {
    const asked = ++state.description;
    const link = linkOf(row);
    const panel = $('panel');
    panel.hidden = false;
    document.body.classList.add('with-panel');
    $('panel-title').textContent = link.title;
    $('panel-source').textContent = hostOf(link.url);
    $('panel-note').textContent = 'Reading the article…';
    $('panel-note').hidden = false;
    $('article').replaceChildren();
    $('article-pages').replaceChildren();
    panel.dataset.state = 'loading';

    let reply;
    try {
        reply = await command('getlinkdescription', {
            url: encodeURIComponent(encodeURIComponent(link.url)),
            title: encodeURIComponent(link.title),
        }, 'read the article');
    } catch (error) {
        if (asked === state.description) {
            $('panel-note').textContent = 'The article could not be read.';
            panel.dataset.state = 'failed';
        }
        throw error;
    }
    if (asked !== state.description) {
        return; // another link was asked for meanwhile
    }
    showArticle(reply, link);
}

function showArticle(reply, link) {
    const panel = $('panel');
    const note = $('panel-note');
    const article = $('article');
    if (reply && typeof reply.title === 'string' && reply.title.trim()) {
        $('panel-title').textContent = reply.title.trim();
    }
    const type = reply && reply.type;
    const content = reply && typeof reply.content === 'string' ? reply.content : '';
    if ((type === 'html' || type === 'video') && content.trim()) {
        // The extraction's own markup, made safe for this page by the server.
        article.innerHTML = content;
        note.hidden = true;
    } else if (type === 'image' && webAddress(reply.baseUrl || link.url)) {
        const picture = element('img');
        picture.alt = link.title;
        picture.src = webAddress(reply.baseUrl || link.url);
        article.append(picture);
        note.hidden = true;
    } else if (!reply) {
        note.textContent = 'Korvel makes no article of this address.';
    } else if (type === 'error') {
        note.textContent = 'The page could not be loaded.';
    } else {
        note.textContent = 'No article was found on this page.';
    }
    const pages = Array.isArray(reply && reply.contents) ? reply.contents : [];
    for (const [i, address] of pages.entries()) {
        if (!webAddress(address)) {
            continue;
        }
        const entry = element('li');
        entry.append(linkTo(address, '', `Page ${i + 2}`));
        $('article-pages').append(entry);
    }
    panel.dataset.state = 'shown';
}

function closePanel() {
    ++state.description;
    $('panel').hidden = true;
    document.body.classList.remove('with-panel');
    $('article').replaceChildren();
}

async function chooseView(kind, id) {
    state.view = { kind, id };
    if (kind === 'favourites') {
        state.words = [];
        $('search').value = '';
    }
    $('view-title').textContent = viewTitle();
    const favourites = kind === 'favourites';
    $('links').hidden = favourites;
    $('favourites').hidden = !favourites;
    $('mark-all').hidden = favourites;
    $('unread-only-choice').hidden = favourites;
    $('more').hidden = true;
    renderSites();
    showSearchNote();
    if (favourites) {
        await loadFavourites();
    } else {
        await Promise.all([loadLinks(), loadCounts()]);
    }
}

function showSearchNote() {
    const note = $('search-note');
    note.hidden = !state.words.length;
    note.textContent = state.words.length ? `Titles with: ${state.words.join(', ')}` : '';
    $('mark-all').hidden = state.view.kind === 'favourites' || state.words.length > 0;
}

// ---- status and refresh --------------------------------------------------

// Whether new links wait: true, false, or null when it is not known.
function showStatus(fresh) {
    const status = $('status');
    status.dataset.havenew = fresh === null ? 'unknown' : String(fresh);
    status.textContent = fresh === null ? 'Not connected' : fresh ? 'New links are waiting' : 'Nothing new';
    status.classList.toggle('fresh', fresh === true);
    status.classList.toggle('offline', fresh === null);
}

async function loadStatus() {
    const reply = await command('getstatus', {}, 'ask for new links', readLimitMs);
    showStatus(Boolean(reply && reply.havenew));
}

let refreshTimer = 0;

async function refresh() {
    clearTimeout(refreshTimer);
    try {
        await loadStatus();
        await loadSites();
        const listing = state.view.kind !== 'favourites' && state.loaded <= pageSize && !state.words.length;
        await Promise.all([
            loadCounts(),
            loadFavourites(),
            listing ? loadLinks() : Promise.resolve(),
        ]);
        clearError();
    } catch (error) {
        showError(error);
    }
    refreshTimer = setTimeout(refresh, refreshSeconds * 1000);
}

// ---- wiring --------------------------------------------------------------

function rowActions(event) {
    if (event.type === 'auxclick' && event.button !== 1) {
        return; // only the middle button opens a link
    }
    const target = event.target.closest('button[data-action], a.title');
    const row = target && target.closest('li.link');
    if (!row) {
        return;
    }
    if (target.matches('a.title')) {
        // Opening a link reads it.
        if (row.classList.contains('unread') && !row.classList.contains('favourite')) {
            act(() => markRead(row));
        }
        return;
    }
    const actions = {
        read: markRead,
        spam: markSpam,
        favourite: toggleFavourite,
        describe,
        unfavourite: removeFavourite,
    };
    const action = actions[target.dataset.action];
    if (action) {
        act(() => action(row));
    }
}

function start() {
    document.addEventListener('click', event => {
        const choice = event.target.closest('button.view');
        if (choice) {
            act(() => chooseView(choice.dataset.view, Number(choice.dataset.id) || 0));
        }
    });
    $('links').addEventListener('click', rowActions);
    $('links').addEventListener('auxclick', rowActions);
    $('favourites').addEventListener('click', rowActions);
    $('search-form').addEventListener('submit', event => {
        event.preventDefault();
        state.words = $('search').value.split(/\s+/).filter(Boolean);
        if (state.view.kind === 'favourites') {
            state.view = { kind: 'all', id: 0 };
        }
        act(() => chooseView(state.view.kind, state.view.id));
    });
    $('search').addEventListener('search', () => {
        // The field's own clear button.
        if (!$('search').value && state.words.length) {
            state.words = [];
            act(() => chooseView(state.view.kind, state.view.id));
        }
    });
    $('unread-only').addEventListener('change', () => {
        state.unreadOnly = $('unread-only').checked;
        act(() => loadLinks());
    });
    $('mark-all').addEventListener('click', () => act(markAllRead));
    $('more').addEventListener('click', () => act(() => loadLinks(true)));
    $('panel-close').addEventListener('click', closePanel);
    document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') {
            refresh();
        }
    });
    markChosenView();
    refresh();
}

start();
