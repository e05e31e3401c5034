"""The inbox's Block, Unblock and Allow buttons: the caller of a message or
of a blocked or screened call that the page shows, put on its line's block
list or taken off it, or put on its allow list (block_list.py), by the
number its index or answer's record of the call has. A request names the
item only (its line and the message's name or the call's trace), never a
number; an item not shown is not there."""

import collections

from answer_service.index import IndexUnavailable

from . import block_list

Change = collections.namedtuple("Change", "edit list_name verb what done already did")

CHANGES = {
    "/block": Change(block_list.add, block_list.BLOCK_LIST, "blocked", "the block list",
                     "Blocked %s from the next call on.", "%s was on the block list already.",
                     "added to the block list"),
    "/unblock": Change(block_list.remove, block_list.BLOCK_LIST, "unblocked", "the block list",
                       "%s is off the block list from the next call on.",
                       "%s was not on the block list as a number of its own (an entry that blocks more numbers, "
                       "such as 0900*, is the owner's to change).", "taken off the block list"),
    "/allow": Change(block_list.add, block_list.ALLOW_LIST, "allowed", "the allow list",
                     "Allowed %s: from the next call on it skips the challenge and the block list.",
                     "%s was on the allow list already.", "added to the allow list"),
}


def change(spools, log, path, line, name, call):
    """The change `path` (one of CHANGES) to the lists of a line for the
    message NAME or the call whose trace is CALL: (None, the note for the
    owner) when done or when it could not be; (the HTTP status, its text)
    for a request refused."""
    how = CHANGES[path]
    not_done = "Not %s: " % how.verb
    try:
        found = spools.number_of(line, name, call)
        if found is None:
            return "404 Not Found", "Not found.\n"
        spool, number = found
        done = how.edit(spool.dir, number, how.list_name)
    except block_list.NotANumber:
        return "400 Bad Request", "This %s's caller has no number that can be %s.\n" % (
            "message" if call is None else "call", how.verb)
    except block_list.NotAFile as e:
        return None, not_done + "%s is %s; it is left alone." % (how.what, e)
    except OSError as e:
        return None, not_done + "%s cannot be written (%s)." % (how.what, e.strerror)
    except IndexUnavailable as e:
        return None, "The index cannot be used now (%s): try again." % e
    if done:
        log("%s %s of %s" % (number, how.did, spool.line))
    return None, (how.done if done else how.already) % number
