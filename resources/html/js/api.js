// The requests these pages send to kv_server, the only host they talk to.
//
// Data goes through its REST resources (every request marked with the header
// "X-Requested-With: XMLHttpRequest"); commands are posted as the form field
// "request" holding a JSON text, percent-encoded in full so that no "+" stands
// for a blank. Every failure becomes a RequestError whose message is one line
// a user can read; `unanswered` tells that the server gave no answer at all,
// or none within the time limit a read may be given (a server that hangs is
// not waited for without end). Writes have no limit: one that took effect
// late must not be reported as failed.

export class RequestError extends Error {
    constructor(message, unanswered = false) {
        super(message);
        this.unanswered = unanswered;
    }
}

const restMark = { 'X-Requested-With': 'XMLHttpRequest' };

// What an error reply says: the short JSON error the server gives, else the
// status.
function reason(response, text) {
    let said = '';
    try {
        const reply = JSON.parse(text);
        if (reply && typeof reply === 'object') {
            said = [reply.error, reply.message].find(value => typeof value === 'string' && value.trim()) || '';
        }
    } catch (e) {
        // Not JSON: the status alone says it.
    }
    const status = `${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
    return said ? `${said.trim()} (${status})` : `the server answered ${status}`;
}

// The request and the whole of its answer; with `limitMs` above 0 the request
// is given up when the answer has not come whole by then.
async function send(path, options, what, limitMs = 0) {
    const abort = limitMs > 0 ? new AbortController() : null;
    const timer = abort ? setTimeout(() => abort.abort(), limitMs) : 0;
    let response;
    let text;
    try {
        response = await fetch(path, { cache: 'no-store', ...options, signal: abort ? abort.signal : undefined });
        text = await response.text();
    } catch (e) {
        throw new RequestError(`Could not ${what}: Korvel's server does not answer. Is Korvel running?`, true);
    } finally {
        clearTimeout(timer);
    }
    if (!response.ok) {
        throw new RequestError(`Could not ${what}: ${reason(response, text)}.`);
    }
    return text;
}

function parsed(text, what) {
    if (!text) {
        return null;
    }
    try {
        return JSON.parse(text);
    } catch (e) {
        throw new RequestError(`Could not ${what}: the server's answer is not readable.`);
    }
}

// Text values of a REST body are read percent-decoded by the server.
export function encoded(value) {
    return encodeURIComponent(value == null ? '' : String(value));
}

export async function restGet(path, what, limitMs = 0) {
    return parsed(await send(path, { headers: restMark }, what, limitMs), what);
}

export async function restPost(path, body, what) {
    return parsed(await send(path, {
        method: 'POST',
        headers: { ...restMark, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
    }, what), what);
}

export async function restPut(path, body, what) {
    await send(path, {
        method: 'PUT',
        headers: { ...restMark, 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
    }, what);
}

export async function restDelete(path, what) {
    await send(path, { method: 'DELETE', headers: restMark }, what);
}

// A JSON command; its reply object, or null when the server answered with
// nothing.
export async function command(name, data, what, limitMs = 0) {
    const body = 'request=' + encodeURIComponent(JSON.stringify({ [name]: data }));
    return parsed(await send('/', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body,
    }, what, limitMs), what);
}
