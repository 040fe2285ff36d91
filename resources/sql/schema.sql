-- The template user database "scan.db3". The programs never create, alter or
-- drop tables, views, indexes or triggers; only the update installer's numbered
-- scripts change this schema after it ships.
--
-- Every table but "arhive" and "view" has an INTEGER PRIMARY KEY "id" without
-- AUTOINCREMENT: a new row takes the largest id plus one. Times are seconds since
-- 1970 (UTC), flags are 0 or 1. Defaults below are ones the programs rely on.

PRAGMA journal_mode = DELETE;
-- The schema's version, as "about/dbVersion" of the shipped configs.ini has it:
-- the update installer runs the scripts above it, and sets it when it has.
PRAGMA user_version = 1;

CREATE TABLE link (
    id INTEGER PRIMARY KEY,
    pageId INTEGER,
    url TEXT,
    href TEXT,
    title TEXT,
    description TEXT,
    hash INTEGER,
    showed INTEGER,
    date INTEGER,
    channelId INTEGER,
    syncHash TEXT,
    rang INTEGER,
    weight REAL,
    parentId INTEGER DEFAULT 0,
    device INTEGER DEFAULT 0,
    sendedNew INTEGER DEFAULT 0,
    sendedReaded INTEGER DEFAULT 0,
    path TEXT
);
CREATE INDEX link_page_showed ON link (pageId, showed);
CREATE INDEX link_url_hash_page ON link (url, hash, pageId);
CREATE INDEX link_page_date ON link (pageId, date);
CREATE INDEX link_date ON link (date);
-- The tray's start view: the newest unread links of all pages.
CREATE INDEX link_showed_date ON link (showed, date);
CREATE INDEX link_synchash ON link (syncHash);
CREATE INDEX link_parent ON link (parentId);

CREATE TABLE page (
    id INTEGER PRIMARY KEY,
    url TEXT,
    title TEXT,
    keywords TEXT,
    timeupdate INTEGER,
    local INTEGER,
    sended INTEGER DEFAULT 0,
    mask TEXT,
    image TEXT
);
CREATE INDEX page_url ON page (url);

CREATE TABLE host (
    id INTEGER PRIMARY KEY,
    host TEXT,
    ban INTEGER DEFAULT 0,
    deleted INTEGER DEFAULT 0
);
CREATE INDEX host_host ON host (host);

CREATE TABLE config (
    id INTEGER PRIMARY KEY,
    pageId INTEGER,
    hostId INTEGER,
    timer INTEGER DEFAULT 1,
    top INTEGER,
    depth INTEGER,
    ban INTEGER DEFAULT 0,
    cookie TEXT,
    changesCount INTEGER,
    userAgent TEXT,
    browser TEXT,
    script TEXT,
    charset TEXT
);
CREATE INDEX config_page ON config (pageId);

CREATE TABLE block (
    id INTEGER PRIMARY KEY,
    pageId INTEGER,
    channelId INTEGER DEFAULT 0,
    path TEXT,
    ban INTEGER,
    deleted INTEGER DEFAULT 0,
    image TEXT,
    broken INTEGER DEFAULT 0,
    sample TEXT,
    sended INTEGER DEFAULT 0,
    UNIQUE (pageId, path)
);

CREATE TABLE channel (
    id INTEGER PRIMARY KEY,
    name TEXT UNIQUE,
    syncId INTEGER DEFAULT 0,
    sended INTEGER DEFAULT 0
);

CREATE TABLE keyword (
    id INTEGER PRIMARY KEY,
    pageId INTEGER,
    keyword TEXT,
    ban INTEGER
);
CREATE INDEX keyword_page ON keyword (pageId);

CREATE TABLE spam (
    id INTEGER PRIMARY KEY,
    url TEXT
);

CREATE TABLE user_adv (
    id INTEGER PRIMARY KEY,
    url TEXT
);

CREATE TABLE words (
    id INTEGER PRIMARY KEY,
    word TEXT,
    frequency INTEGER
);
CREATE INDEX words_word ON words (word);

CREATE TABLE history (
    id INTEGER PRIMARY KEY,
    page TEXT,
    host TEXT,
    link TEXT,
    time INTEGER,
    date INTEGER
);

CREATE TABLE arhive (
    title TEXT,
    url TEXT
);

CREATE TABLE favorite (
    id INTEGER PRIMARY KEY,
    pageId INTEGER,
    isFavorite INTEGER,
    url TEXT,
    href TEXT,
    title TEXT,
    date INTEGER,
    syncHash TEXT,
    device INTEGER,
    sended INTEGER DEFAULT 0
);

CREATE TABLE article (
    id INTEGER PRIMARY KEY,
    isFavorite INTEGER
);

CREATE TABLE address (
    id INTEGER PRIMARY KEY,
    mail TEXT,
    sended INTEGER DEFAULT 0
);

CREATE TABLE filter (
    id INTEGER PRIMARY KEY,
    name TEXT,
    search INTEGER
);

CREATE TABLE filter_group (
    id INTEGER PRIMARY KEY,
    name TEXT,
    sended INTEGER DEFAULT 0,
    syncHash TEXT DEFAULT '0'
);

CREATE TABLE filterToGroup (
    id INTEGER PRIMARY KEY,
    groupId INTEGER,
    filterId INTEGER
);

CREATE TABLE "view" (
    url TEXT,
    start INTEGER,
    duration INTEGER
);

-- Views. Nothing inserts into them; "links" and "favorites" are written through
-- their triggers.

CREATE VIEW links AS
SELECT id, pageId, url, href, title, description, hash, showed, date, channelId, syncHash, rang, weight,
       parentId, device, sendedNew, sendedReaded, path
FROM link;

CREATE TRIGGER links_update INSTEAD OF UPDATE ON links
BEGIN
    UPDATE link SET
        pageId = NEW.pageId, url = NEW.url, href = NEW.href, title = NEW.title,
        description = NEW.description, hash = NEW.hash, showed = NEW.showed, date = NEW.date,
        channelId = NEW.channelId, syncHash = NEW.syncHash, rang = NEW.rang, weight = NEW.weight,
        parentId = NEW.parentId, device = NEW.device, sendedNew = NEW.sendedNew,
        sendedReaded = NEW.sendedReaded, path = NEW.path
    WHERE id = OLD.id;
END;

CREATE VIEW pages AS
SELECT page.id AS id, page.url AS url, page.title AS title, page.keywords AS keywords,
       page.timeupdate AS timeupdate, page.local AS local, page.sended AS sended, page.mask AS mask,
       page.image AS image, config.top AS top
FROM page LEFT JOIN config ON config.pageId = page.id;

CREATE VIEW blocks AS
SELECT id, pageId, channelId, path, ban, deleted, image, broken, sample, sended
FROM block;

-- The favourites still marked: a row whose "isFavorite" is 0 was taken away and
-- waits for the synchronisation to report it; NULL still counts as a favourite.
-- "host" is the host name of the favourite's address: the text after "scheme://",
-- up to the first "/", "?" or "#", without "user@" and ":port", in lower case.
CREATE VIEW favorites AS
SELECT id, pageId, isFavorite, url, href, title, date, syncHash, device, sended,
       lower(CASE WHEN instr(h4, ':') > 0 THEN substr(h4, 1, instr(h4, ':') - 1) ELSE h4 END) AS host
FROM (
    SELECT *, CASE WHEN instr(h3, '@') > 0 THEN substr(h3, instr(h3, '@') + 1) ELSE h3 END AS h4
    FROM (
        SELECT *, CASE WHEN instr(h2, '#') > 0 THEN substr(h2, 1, instr(h2, '#') - 1) ELSE h2 END AS h3
        FROM (
            SELECT *, CASE WHEN instr(h1, '?') > 0 THEN substr(h1, 1, instr(h1, '?') - 1) ELSE h1 END AS h2
            FROM (
                SELECT *, CASE WHEN instr(h0, '/') > 0 THEN substr(h0, 1, instr(h0, '/') - 1) ELSE h0 END AS h1
                FROM (
                    SELECT *, CASE WHEN instr(ifnull(url, ''), '://') > 0
                                   THEN substr(url, instr(url, '://') + 3)
                                   ELSE ifnull(url, '') END AS h0
                    FROM favorite
                    WHERE isFavorite IS NOT 0
                )
            )
        )
    )
);

CREATE TRIGGER favorites_update INSTEAD OF UPDATE ON favorites
BEGIN
    UPDATE favorite SET
        pageId = NEW.pageId, isFavorite = NEW.isFavorite, url = NEW.url, href = NEW.href,
        title = NEW.title, date = NEW.date, syncHash = NEW.syncHash, device = NEW.device,
        sended = NEW.sended
    WHERE id = OLD.id;
END;

CREATE TRIGGER favorites_delete INSTEAD OF DELETE ON favorites
BEGIN
    DELETE FROM favorite WHERE id = OLD.id;
END;
