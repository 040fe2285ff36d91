// The markup tool's script. The markup view runs it in every page it has
// loaded, before it installs its handlers; it defines functions and installs
// nothing itself. Paths are built by plain string operations only, so that a
// page's own changes to the built-in prototypes do not change them.

// The block the user means when pointing at an element: going up from the
// element, the first element that is no anchor, has a height, holds at least
// two anchors and fewer than its parent; BODY when there is none.
function getCorrectElement(element) {
    while (element) {
        var tag = element.tagName ? ("" + element.tagName).toUpperCase() : "";
        if (tag == "BODY" || tag == "")
            break;
        if (tag == "A" || element.offsetHeight == 0) {
            element = element.parentNode;
            continue;
        }
        var count = element.getElementsByTagName("a").length;
        if (count <= 1) {
            element = element.parentNode;
            continue;
        }
        var parent = element.parentNode;
        var parentCount = parent && parent.getElementsByTagName ? parent.getElementsByTagName("a").length : 0;
        if (parentCount == count) {
            element = parent;
            continue;
        }
        break;
    }
    return element;
}

// The position selector of a block path: from the element up to BODY or to
// the nearest element with an id; TAG:nth-child(n) counts element siblings.
function positionSelectorOf(element) {
    var path = null;
    for (var at = element; ; at = at.parentElement) {
        var tag = at && at.tagName ? ("" + at.tagName).toUpperCase() : "";
        var step;
        var last = true;
        if (tag == "" || tag == "BODY") {
            step = tag;
        } else if (at.id) {
            step = tag + "#" + at.id;
        } else {
            var n = 1;
            for (var sibling = at.previousElementSibling; sibling; sibling = sibling.previousElementSibling)
                n++;
            step = tag + ":nth-child(" + n + ")";
            last = false;
        }
        path = path === null ? step : step + ">" + path;
        if (last)
            return path;
    }
}

function eventTarget(event) {
    var e = event || window.event;
    return e.target || e.srcElement;
}

// The position selector of the block under a released mouse button.
function handlingOnClick(event) {
    return positionSelectorOf(getCorrectElement(eventTarget(event)));
}

// [left, top, width, height] of the block under the pointer, in page
// coordinates: the offsets of the block and of its offset parents up to, not
// including, the body.
function handlingOnMouseOver(event) {
    var element = getCorrectElement(eventTarget(event));
    var left = 0;
    var top = 0;
    for (var at = element; at; at = at.offsetParent) {
        left += at.offsetLeft;
        top += at.offsetTop;
        var parent = at.offsetParent;
        if (!parent || ("" + parent.tagName).toUpperCase() == "BODY")
            break;
    }
    return [left, top, element.offsetWidth, element.offsetHeight];
}
