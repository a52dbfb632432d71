#!/usr/bin/env python3
"""The online service, as the app's tests need it: every route of the service contract, from memory, on loopback.

    python3 tests/fakes/online_service.py [--port 0] [--log req.jsonl]

It prints one line, "listening on http://127.0.0.1:PORT", once it accepts connections; point the app's test
build at that address with ZEMBRA_SERVICE_URL. It stops on SIGTERM or SIGINT.

The routes answer in the shapes the app and its screens read: Me, Share and the squad records as the app's
readers take them, and the pages passed through to the screens (the feed, a user's page, the leaderboard, badges,
reactions, the administrators' reports, log and settings) as the screens show them. Play time and counters the app
uploads feed the pages; a user's game comes from their app's feed polls.

Everything a test steers goes through /_fake/... on the same port (JSON in, JSON out):

  POST   /_fake/reset            back to the start: the one user "u1" ("Ace"), no scripts, an empty log
  POST   /_fake/users            {id, ...}: adds a user or merges the members into it (any Me member, plus
                                 "badges", "pin_limit", "keep_forever", "name_colors", ... passed on in Me;
                                 "playing": {game, since (ms)} as if their app told it; "open_reports_override")
  POST   /_fake/login            {user, code?, provider?}: who the next browser logins sign in as (sticky), and
                                 optionally the exact code the browser is sent back with (e.g. "a%20b")
  POST   /_fake/tokens           {user}: a token for that user without a browser -> {token}
  POST   /_fake/revoke           {token} or {user}: from now on those tokens get 401
  POST   /_fake/config           {google, poll_hold, share_prefix}: Google sign-in offered (health), how long
                                 a squad-event poll is held without news (s), the share site's address prefix
  POST   /_fake/script           {method, path, status?, body? | json?, headers?, delay?, half?, hang?, trickle?,
                                  times?}
                                 -> {id}: the next requests to that route get this answer instead of the
                                 service's own. `path` is matched without the query; a final "*" matches a
                                 prefix. `body` is sent as it is, `json` as JSON text (status 200 by default);
                                 without status, body and json the service's own answer follows. `delay`
                                 waits that many seconds first; `hang` waits until released (or the service
                                 stops); `half` sends the head and half the body, then closes; `trickle`
                                 sends the head at once and then the body one byte every that many seconds
                                 (until the client gives up); `times` limits
                                 how often the script answers (default: until cleared). Newer scripts of a
                                 route win over older ones.
  DELETE /_fake/script           removes every script
  POST   /_fake/release          {path?}: hung requests (of that path, or all) answer now with their script;
                                 with a path none of whose requests hangs yet, the next one that would hang
                                 answers at once (a release sent while its request is still on the way)
  GET    /_fake/requests         every request so far, oldest first: {seq, method, path, query, target,
                                 headers (lower-case names), body (text; "" for the bytes PUT to /upload/...),
                                 json (when the body is JSON), size and sha256 (of the body's bytes), time}
                                 (?path=... keeps one path); DELETE clears the log
  POST   /_fake/events           {user, events?: [SquadEvent...], open_reports?, update_now?}: news for that
                                 user's feed; a held poll answers at once (also for open_reports alone)
  POST   /_fake/update_now       {user}: asks that user's app to update (once)
  GET    /_fake/state            users, squads, shares, uploads (playtime, stats, banners) for assertions
  PUT    /_fake/files/NAME       stores raw bytes served at /NAME (e.g. "updates/latest.json", a package)

The share site (/s/NAME) serves each upload as a CDN does: with the Content-Type it was uploaded with (else one
read from its first bytes), in byte ranges when asked (206 with Content-Range; 416 past the end), and to HEAD.

The browser login needs an RFC 7636 S256 challenge in its address ("code_challenge", "code_challenge_method"),
and the exchange of its code the matching "code_verifier". The log is also appended to the --log file as JSON
lines. Tokens look like "tok-" and 32 hex digits; a
revoked, unknown or missing token gets 401 {"error":"Log in again"}. Users who are not admins get 403
{"error":"Admins only"} from /api/admin/... .
"""

import argparse
import base64
import copy
import hashlib
import json
import re
import secrets
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

GB = 1_000_000_000


def default_user(uid="u1", name="Ace"):
    return {
        "id": uid, "name": name, "avatar": None, "quota": 2 * GB, "used": 0, "admin": False, "open_reports": 0,
        "keep_days": 28, "max_clip": 500_000_000, "contact": None, "discord": True, "google": False,
        "handle": name.lower(), "profile_url": None, "profile_hidden": False, "playtime_hidden": False,
    }


ME_KEYS = ["id", "name", "avatar", "quota", "used", "admin", "open_reports", "keep_days", "max_clip", "contact",
           "discord", "google", "google_available", "handle", "profile_url", "profile_hidden", "playtime_hidden"]
# Members of a user that stay inside the service.
PRIVATE_KEYS = {"badges", "app_version", "last_seen", "quota_gb", "update_sent", "playing", "open_reports_override"}
HANDLE = re.compile(r"^[a-z0-9_-]{3,20}$")
REACTION_KINDS = ("fire", "lol", "skull")
REPORT_LABELS = {"nudity": "Nudity or sexual content", "violence": "Violence or gore", "hate": "Hate",
                 "harassment": "Harassment or bullying", "personal": "Personal info",
                 "name": "Bad link name, name or banner", "other": "Other"}
# The service's built-in word lists (stand-ins: the service's own lists are its business).
BLOCKED_DEFAULTS = {"anywhere": ["badword"], "whole": ["anal"], "reserved": ["admin", "api", "zembra"]}
DEFAULT_SETTINGS = {"announcement_on": False, "announcement": "", "signups_open": True, "sharing_open": True,
                    "blocked_anywhere": BLOCKED_DEFAULTS["anywhere"], "blocked_whole": BLOCKED_DEFAULTS["whole"],
                    "reserved_names": BLOCKED_DEFAULTS["reserved"]}
# Members of a share that stay inside the service.
SHARE_INTERNAL = {"owner", "fingerprint", "by", "keep_until"}


class Reply(Exception):
    """Ends a route with a status and a JSON body."""

    def __init__(self, status, value):
        super().__init__(status)
        self.status = status
        self.value = value


class Served:
    """A file as the share site serves it: its bytes and their type."""

    def __init__(self, data, content_type):
        self.data = data
        self.content_type = content_type


def sniffed_type(data):
    """The type of an upload that came without one, from its first bytes, as a store falls back to."""
    if data[4:8] == b"ftyp":
        return "video/mp4"
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    return "application/octet-stream"


def byte_range(header, size):
    """The one byte range a Range header asks of `size` bytes, as (first, last): None for the whole file (no
    header, several ranges, a form not understood), False when the range lies past the end."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header or "")
    if not m or m.group(1) == m.group(2) == "":
        return None
    if m.group(1) == "":
        suffix = int(m.group(2))
        return (max(0, size - suffix), size - 1) if suffix > 0 and size > 0 else False
    first = int(m.group(1))
    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
    if m.group(2) and int(m.group(2)) < first:
        return None  # not a valid range: ignored, as RFC 9110 lets a server do
    return (first, last) if first < size else False


class State:
    def __init__(self, base):
        self.base = base
        self.lock = threading.RLock()
        self.news = threading.Condition(self.lock)
        self.reset()

    def reset(self):
        with self.lock:
            self.users = {"u1": default_user()}
            self.tokens = {}          # token -> user id
            self.revoked = set()
            self.codes = {}           # login code -> (user id, provider, link owner)
            self.links = {}           # link code -> user id
            self.login_as = {"user": "u1", "code": None, "provider": None}
            self.config = {"google": False, "poll_hold": 25.0, "share_prefix": self.base + "/s/"}
            self.scripts = []         # newest last
            self.script_seq = 0
            self.log = []
            self.hung = []            # (path, event)
            self.early_releases = []  # paths released before their request hung
            self.squads = {}          # code -> {code, owner, members: [user ids], max}
            self.feed = []            # (seq, user id, event, time the service made it or None)
            self.seq = 0
            self.update_now = set()
            self.poked = set()        # users whose held poll answers now (news of open reports)
            self.shares = {}          # id -> share (with "owner")
            self.pending = {}         # share or shot id -> its request
            self.uploads = {}         # upload name -> bytes
            self.upload_types = {}    # upload name -> the Content-Type it was uploaded with
            self.files = {}           # served files
            self.playtime = {}
            self.stats = {}
            self.reports = []         # {id, share | user, by, reason, note, created, from_app, closed?}
            self.admin_log = []       # {id, created, action, target (user id), detail, admin (user id)}
            self.settings = dict(DEFAULT_SETTINGS)
            self.counter = 0
            self.news.notify_all()

    def next_id(self, prefix):
        self.counter += 1
        return f"{prefix}{self.counter}"

    def me(self, uid):
        user = self.users[uid]
        out = {k: user.get(k) for k in ME_KEYS}
        out["open_reports"] = self.open_report_count(user) if user.get("admin") else 0
        out["google_available"] = bool(self.config["google"])
        if out.get("profile_url") is None and user.get("handle") and not user.get("profile_hidden"):
            out["profile_url"] = f"{self.base}/u/{user['handle']}"
        for key, value in user.items():
            if key not in out and key not in PRIVATE_KEYS:
                out[key] = value
        if self.settings.get("announcement_on") and self.settings.get("announcement"):
            out["announcement"] = self.settings["announcement"]
        return out

    def squad_of(self, uid):
        for squad in self.squads.values():
            if uid in squad["members"]:
                return squad
        return None

    def squad_view(self, squad, uid):
        if squad is None:
            return None
        members = []
        for mid in squad["members"]:
            user = self.users.get(mid, {"name": "?"})
            members.append({"id": mid, "name": user["name"], "avatar": user.get("avatar"),
                            "online": mid in self.online(), "you": mid == uid, "owner": mid == squad["owner"],
                            "profile_url": self.me(mid)["profile_url"] if mid in self.users else None,
                            **({"color": user["name_color"]} if user.get("name_color") else {})})
        return {"code": squad["code"], "owner": squad["owner"] == uid, "members": members, "max": squad["max"]}

    def online(self):
        return {tok_uid for tok, tok_uid in self.tokens.items() if tok not in self.revoked}

    def push_news(self, uids, event, made=None):
        """News for these users' feeds. Events the service makes itself get their age when they are handed
        out; those a test puts in go out as given."""
        self.seq += 1
        for uid in uids:
            self.feed.append((self.seq, uid, event, made))
        self.news.notify_all()

    def news_for(self, uid, after):
        return [{**e, "age_ms": int((time.time() - made) * 1000)} if made is not None else e
                for seq, who, e, made in self.feed if who == uid and (after is None or seq > after)]

    def user_ref(self, uid, viewer):
        """A user as records embed one: who, their picture and name colour, and whether it is the asker."""
        user = self.users.get(uid)
        if user is None:
            return None
        ref = {"id": uid, "name": user["name"], "avatar": user.get("avatar")}
        if user.get("name_color"):
            ref["color"] = user["name_color"]
        ref["you"] = uid == viewer
        return ref

    def reactions_view(self, share, viewer):
        """A share's reactions as the asker sees them: counts per kind, their own kinds, and the names per kind
        ("You" first for the asker)."""
        by = share["by"]
        counts = {kind: len(by[kind]) for kind in REACTION_KINDS if by[kind]}
        mine = [kind for kind in REACTION_KINDS if viewer in by[kind]]
        who = {}
        for kind in REACTION_KINDS:
            names = ["You"] if viewer in by[kind] else []
            names += [self.users[u]["name"] if u in self.users else "someone" for u in by[kind] if u != viewer]
            who[kind] = names
        return {"counts": counts, "mine": mine, "who": who}

    def playing_of(self, uid):
        """{game, since (ms)} while the user's app tells the service their game and shares their activity.
        A game a test put in without a poll counts until it is taken out."""
        playing = self.users[uid].get("playing") or {}
        if not playing.get("game") or not playing.get("share", True):
            return None
        if "seen" in playing and time.time() - playing["seen"] > float(self.config["poll_hold"]) + 60:
            return None  # the app stopped asking: it is gone
        return {"game": playing["game"], "since": playing.get("since")}

    def recent_clips(self, owners):
        """The clips (not screenshots) these users shared in the last 28 days, newest first."""
        since = (time.time() - 28 * 86400) * 1000
        return [s for s in reversed(self.shares.values())
                if s["owner"] in owners and s["kind"] != "shot" and s["created"] >= since]

    def leader_row(self, uid, viewer, period):
        """One member on the squad's boards: clips shared, reactions they got and minutes played, this month
        (the play time of the last two weeks, all the app reports) or of all time; minutes null when hidden."""
        start = 0
        if period == "month":
            now = time.localtime()
            start = time.mktime((now.tm_year, now.tm_mon, 1, 0, 0, 0, 0, 0, -1)) * 1000
        shares = [s for s in self.shares.values() if s["owner"] == uid and s["kind"] != "shot" and s["created"] >= start]
        games = (self.playtime.get(uid) or {}).get("games") or []
        key = "recent_min" if period == "month" else "total_min"
        minutes = None if self.users[uid].get("playtime_hidden") else sum(int(g.get(key) or 0) for g in games)
        return {"user": self.user_ref(uid, viewer), "shared": len(shares),
                "reactions": sum(len(kind) for s in shares for kind in s["by"].values()), "minutes": minutes}

    def profile(self, uid, viewer):
        """A user's public page as the app shows it. A page its owner turned off shows who it is and nothing
        more."""
        user = self.users[uid]
        out = self.user_ref(uid, viewer)
        if user.get("banner"):
            out["banner"] = user["banner"]
        hidden = bool(user.get("profile_hidden"))
        squad = self.squad_of(viewer)
        out.update({"hidden": hidden, "playing": None if hidden else self.playing_of(uid),
                    "online": uid in self.online(),
                    "squad_mate": uid != viewer and squad is not None and uid in squad["members"]})
        if hidden:
            return out
        games = [] if user.get("playtime_hidden") else sorted(
            ((self.playtime.get(uid) or {}).get("games") or []), key=lambda g: -int(g.get("total_min") or 0))
        shares = [s for s in self.shares.values() if s["owner"] == uid and s["kind"] != "shot"]
        out["stats"] = {"clips": len(shares), "views": sum(s["views"] for s in shares),
                        "reactions": sum(len(kind) for s in shares for kind in s["by"].values()),
                        "play_min": sum(int(g.get("total_min") or 0) for g in games)}
        if self.me(uid)["profile_url"]:
            out["profile_url"] = self.me(uid)["profile_url"]
        out["badges"] = user.get("badges", [])
        out["clips"] = [self.feed_item(s, viewer) for s in self.recent_clips([uid])]
        out["games"] = [{"game": g.get("game"), "total_min": int(g.get("total_min") or 0),
                         "recent_min": int(g.get("recent_min") or 0)} for g in games]
        return out

    def report_items(self):
        """The reported things with open reports, each as the Reports tab lists it, with its open reports."""
        items = {}
        for report in self.reports:
            if report.get("closed"):
                continue
            if "share" in report:
                key = ("share", report["share"])
            else:
                key = ("user", report["user"])
            if key not in items:
                item = self.report_item(key, report)
                if item is None:
                    continue  # the reported thing is gone
                items[key] = (item, [])
            item, reports = items[key]
            item["reports"].append({"label": REPORT_LABELS.get(report["reason"], report["reason"]),
                                    "note": report["note"], "created": report["created"],
                                    "from_app": report["from_app"]})
            reports.append(report)
        return list(items.values())

    def report_item(self, key, first):
        what, ident = key
        if what == "share":
            share = self.shares.get(ident)
            if share is None:
                return None
            item = {"id": share["id"], "kind": share["kind"], "url": share["url"]}
            thumb = share.get("thumb") or share.get("image")
            if thumb:
                item["thumb"] = thumb
            item.update({"title": share["title"], "owner": self.owner_ref(share["owner"])})
            if share["slug"]:
                item["slug"] = share["slug"]
        else:
            user = self.users.get(ident)
            if user is None:
                return None
            item = {"id": first["id"], "kind": "profile",
                    "url": self.me(ident)["profile_url"] or f"{self.base}/u/{user.get('handle') or ident}"}
            if user.get("banner") or user.get("avatar"):
                item["thumb"] = user.get("banner") or user.get("avatar")
            item.update({"title": user["name"], "owner": self.owner_ref(ident)})
        item["reports"] = []
        return item

    def owner_ref(self, uid):
        user = self.users.get(uid)
        if user is None:
            return None
        return {"id": uid, "name": user["name"], "has_banner": bool(user.get("banner")),
                "banned": bool(user.get("custom_banned"))}

    def open_report_count(self, user):
        return user.get("open_reports_override", len(self.report_items()))

    def log_entry(self, entry):
        target = entry["target"]
        return {"id": entry["id"], "created": entry["created"], "action": entry["action"],
                "target": None if target is None else {"id": target, "name": self.users.get(target, {}).get("name")},
                **({"detail": entry["detail"]} if entry["detail"] is not None else {}),
                "admin": {"name": self.users.get(entry["admin"], {}).get("name")}}

    def server_settings(self):
        return {**self.settings, "blocked_defaults": BLOCKED_DEFAULTS}

    def feed_item(self, share, viewer):
        """A shared clip as feeds and profiles show it: its author and the asker's view of its reactions."""
        return {"id": share["id"], "title": share["title"], "game": share["game"] or "", "created": share["created"],
                "views": share["views"], "url": share["url"], "video": share["video"], "thumb": share.get("thumb"),
                "duration": share["duration"] or 0, "user": self.user_ref(share["owner"], viewer),
                "reactions": self.reactions_view(share, viewer), "mine": share["owner"] == viewer}

    def share_view(self, share, viewer):
        """A share as the owner's list, the finishing request and "existing" give it."""
        out = {k: v for k, v in share.items() if k not in SHARE_INTERNAL}
        if not share.get("slug"):
            out.pop("slug", None)
        out["reactions"] = self.reactions_view(share, viewer)
        return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeZembra/1"

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    # ---- plumbing ----

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", content_type="application/json", headers=None, half=False, trickle=None):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if half:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        if trickle:
            self.close_connection = True
            for i in range(len(body)):
                try:
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(float(trickle))
            return
        if half:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(body)

    def send_served(self, served, half=False, trickle=None):
        """As a CDN serves a file: a byte range asked for comes as 206 with its Content-Range (the player of a
        browser seeks with them), a range past the end as 416, anything else as the whole file."""
        size = len(served.data)
        headers = {"Accept-Ranges": "bytes"}
        wanted = byte_range(self.headers.get("Range"), size)
        if wanted is False:
            return self.send(416, b"", served.content_type, {**headers, "Content-Range": f"bytes */{size}"})
        if wanted is None:
            return self.send(200, served.data, served.content_type, headers, half=half, trickle=trickle)
        first, last = wanted
        return self.send(206, served.data[first:last + 1], served.content_type,
                         {**headers, "Content-Range": f"bytes {first}-{last}/{size}"}, half=half, trickle=trickle)

    def send_json(self, status, value):
        self.send(status, json.dumps(value, separators=(",", ":")))

    def handle_any(self):
        state = self.server.state
        parts = urlsplit(self.path)
        path, query = parts.path, parts.query
        body = self.read_body()
        if path.startswith("/_fake/"):
            return self.control(state, path[len("/_fake/"):], query, body)
        entry = {
            "method": self.command, "path": path, "query": query, "target": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()}, "time": time.time(), "size": len(body),
        }
        if self.command == "PUT" and path.startswith("/upload/"):
            # The uploaded bytes are kept once (served at /s/NAME); their hash is worked out when the log is
            # read, so a large upload costs the service no more than its reading.
            entry["body"] = ""
            entry["_bytes"] = body
        else:
            entry["sha256"] = hashlib.sha256(body).hexdigest()
            entry["body"] = body.decode("utf-8", "replace")
            try:
                entry["json"] = json.loads(body) if body else None
            except ValueError:
                pass
        with state.lock:
            entry["seq"] = len(state.log) + 1
            state.log.append(entry)
            if self.server.log_file:
                self.server.log_file.write(json.dumps({k: v for k, v in entry.items() if k != "_bytes"}) + "\n")
                self.server.log_file.flush()
            script = self.take_script(state, self.command, path)
        if script is not None:
            self.wait_for_script(state, script, path)
            if any(key in script for key in ("status", "body", "json")):
                if "json" in script:
                    body = json.dumps(script["json"], separators=(",", ":"))
                else:
                    body = script.get("body", "")
                return self.send(int(script.get("status", 200)), body, script.get("content_type", "application/json"),
                                 script.get("headers"), half=bool(script.get("half")), trickle=script.get("trickle"))
        try:
            status, value = route(state, self.command, path, parse_qs(query, keep_blank_values=True), body,
                                  self.headers)
        except Reply as reply:
            status, value = reply.status, reply.value
        half = bool(script and script.get("half"))
        trickle = script.get("trickle") if script else None
        if isinstance(value, Served):
            self.send_served(value, half, trickle)
        elif isinstance(value, bytes):
            self.send(status, value, "application/octet-stream", half=half, trickle=trickle)
        elif status in (301, 302, 303, 307, 308):
            self.send(status, b"", "text/plain", {"Location": value})
        else:
            self.send(status, json.dumps(value, separators=(",", ":")), half=half, trickle=trickle)

    @staticmethod
    def take_script(state, method, path):
        for script in reversed(state.scripts):
            wanted = script["path"]
            hit = path.startswith(wanted[:-1]) if wanted.endswith("*") else path == wanted
            if hit and script.get("method", method).upper() == method:
                if script.get("times") is not None:
                    script["times"] -= 1
                    if script["times"] <= 0:
                        state.scripts.remove(script)
                return dict(script)
        return None

    @staticmethod
    def wait_for_script(state, script, path):
        if script.get("delay"):
            time.sleep(float(script["delay"]))
        if script.get("hang"):
            released = threading.Event()
            with state.lock:
                if path in state.early_releases:
                    state.early_releases.remove(path)
                    return
                state.hung.append((path, released))
            released.wait()

    # ---- control ----

    def control(self, state, what, query, body):
        if what.startswith("files/") and self.command == "PUT":  # raw bytes, not JSON
            with state.lock:
                state.files["/" + what[len("files/"):]] = body
            return self.send_json(200, None)
        args = json.loads(body) if body else {}
        with state.lock:
            if what == "reset":
                for _, released in state.hung:
                    released.set()
                state.reset()
                return self.send_json(200, None)
            if what == "users" and self.command == "POST":
                uid = args["id"]
                user = state.users.setdefault(uid, default_user(uid, args.get("name", uid)))
                user.update(args)
                return self.send_json(200, state.me(uid))
            if what == "login":
                state.login_as = {"user": args.get("user", "u1"), "code": args.get("code"),
                                  "provider": args.get("provider")}
                return self.send_json(200, None)
            if what == "tokens":
                token = "tok-" + secrets.token_hex(16)
                state.tokens[token] = args["user"]
                return self.send_json(200, {"token": token})
            if what == "revoke":
                for token, uid in state.tokens.items():
                    if token == args.get("token") or uid == args.get("user"):
                        state.revoked.add(token)
                return self.send_json(200, None)
            if what == "config":
                state.config.update(args)
                return self.send_json(200, state.config)
            if what == "script" and self.command == "POST":
                state.script_seq += 1
                state.scripts.append({**args, "id": state.script_seq})
                return self.send_json(200, {"id": state.script_seq})
            if what == "script" and self.command == "DELETE":
                state.scripts.clear()
                return self.send_json(200, None)
            if what == "release":
                keep = []
                for path, released in state.hung:
                    if args.get("path") in (None, path):
                        released.set()
                    else:
                        keep.append((path, released))
                if args.get("path") is not None and len(keep) == len(state.hung):
                    state.early_releases.append(args["path"])
                state.hung = keep
                return self.send_json(200, None)
            if what == "requests" and self.command == "DELETE":
                state.log.clear()
                return self.send_json(200, None)
            if what == "requests":
                wanted = parse_qs(query).get("path", [None])[0]
                for entry in state.log:
                    if "_bytes" in entry:
                        entry["sha256"] = hashlib.sha256(entry.pop("_bytes")).hexdigest()
                return self.send_json(200, [e for e in state.log if wanted in (None, e["path"])])
            if what == "events":
                uid = args["user"]
                for event in args.get("events", []):
                    state.push_news([uid], event)
                if "open_reports" in args:
                    state.users[uid]["open_reports_override"] = args["open_reports"]
                    state.poked.add(uid)
                if args.get("update_now"):
                    state.update_now.add(uid)
                state.news.notify_all()
                return self.send_json(200, None)
            if what == "update_now":
                state.update_now.add(args["user"])
                state.news.notify_all()
                return self.send_json(200, None)
            if what == "state":
                return self.send_json(200, {
                    "users": state.users, "squads": state.squads, "shares": state.shares,
                    "playtime": state.playtime, "stats": state.stats, "reports": state.reports,
                    "uploads": {k: len(v) for k, v in state.uploads.items()},
                })
        return self.send_json(404, {"error": f"no control {what}"})


# ---- the service's routes ----

def user_of(state, headers):
    auth = headers.get("Authorization") or ""
    token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
    if token is None or token in state.revoked or token not in state.tokens:
        raise Reply(401, {"error": "Log in again"})
    uid = state.tokens[token]
    if uid not in state.users:
        raise Reply(401, {"error": "Log in again"})
    # What the administrators' user list shows: when the user was last heard of, and from which app.
    user = state.users[uid]
    user["last_seen"] = int(time.time() * 1000)
    agent = headers.get("User-Agent") or ""
    if agent.startswith("ZEMBRA/"):
        user["app_version"] = agent[len("ZEMBRA/"):]
    return uid, token


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


def json_body(body):
    try:
        return json.loads(body) if body else None
    except ValueError:
        raise Reply(400, {"error": "Bad JSON"})


def set_slug(state, share, slug):
    share["slug"] = slug
    share["url"] = f"{state.base}/c/{slug or share['id']}"


def add_report(state, target, uid, request, headers):
    request = request if isinstance(request, dict) else {}
    state.reports.append({"id": state.next_id("report-"), **target, "by": uid,
                          "reason": str(request.get("reason") or "other"), "note": str(request.get("note") or ""),
                          "created": int(time.time() * 1000),
                          "from_app": (headers.get("User-Agent") or "").startswith("ZEMBRA/")})
    poke_admins(state)


def poke_admins(state):
    """The administrators' held polls answer now, with the new open-report count."""
    state.poked.update(uid for uid, user in state.users.items() if user.get("admin"))
    state.news.notify_all()


def admin_log(state, uid, action, target, detail=None):
    state.admin_log.append({"id": len(state.admin_log) + 1, "created": int(time.time() * 1000), "action": action,
                            "target": target, "detail": detail, "admin": uid})


def leave_squad(state, uid):
    squad = state.squad_of(uid)
    if squad:
        squad["members"].remove(uid)
        if not squad["members"]:
            del state.squads[squad["code"]]
        elif squad["owner"] == uid:
            squad["owner"] = squad["members"][0]


def need_admin(state, uid):
    if not state.users[uid].get("admin"):
        raise Reply(403, {"error": "Admins only"})


def route(state, method, path, query, body, headers):
    one = lambda name, default=None: query.get(name, [default])[0]  # noqa: E731
    base = state.base

    # Files: updates, packages, share-site videos, uploads kept for download. The share site serves what was
    # uploaded as a CDN does: with the type it was uploaded with, in byte ranges when asked.
    if method == "GET" and path in state.files:
        return 200, state.files[path]
    if method in ("GET", "HEAD") and path.startswith("/s/"):
        name = path[len("/s/"):]
        with state.lock:
            if name in state.uploads:
                data = state.uploads[name]
                return 200, Served(data, state.upload_types.get(name) or sniffed_type(data))
        raise Reply(404, {"error": "Not found"})
    if method == "PUT" and path.startswith("/upload/"):
        with state.lock:
            name = path[len("/upload/"):]
            state.uploads[name] = body
            given = (headers.get("Content-Type") or "").strip()
            state.upload_types[name] = given if given and given != "application/octet-stream" else None
        return 200, None

    # Sign-in.
    if method == "GET" and path == "/api/auth/login":
        port, nonce, challenge = one("port"), one("nonce"), one("code_challenge")
        if not port or not nonce or not challenge or one("code_challenge_method") != "S256":
            raise Reply(400, {"error": "Bad login link"})
        with state.lock:
            code = state.login_as["code"] or ("code-" + secrets.token_hex(8))
            provider = state.login_as["provider"] or one("provider", "discord")
            state.codes[code] = (state.login_as["user"], provider, state.links.pop(one("link"), None), challenge)
        return 302, f"http://127.0.0.1:{port}/done?code={code}&nonce={nonce}"
    if method == "POST" and path == "/api/auth/exchange":
        args = json_body(body) or {}
        code, verifier = args.get("code"), args.get("code_verifier")
        with state.lock:
            if code not in state.codes:
                raise Reply(400, {"error": "That login code is not valid"})
            uid, provider, link_owner, challenge = state.codes.pop(code)
            # RFC 7636 S256: only the window that asked for the code can exchange it.
            if not isinstance(verifier, str) or not re.fullmatch(r"[A-Za-z0-9._~-]{43,128}", verifier) or \
                    s256(verifier) != challenge:
                raise Reply(400, {"error": "That login code is not valid"})
            if link_owner:
                uid = link_owner
            state.users.setdefault(uid, default_user(uid, uid))
            state.users[uid][provider if provider in ("google", "discord") else "discord"] = True
            token = "tok-" + secrets.token_hex(16)
            state.tokens[token] = uid
        return 200, {"token": token}
    if method == "GET" and path == "/api/health":
        return 200, {"google": bool(state.config["google"])}

    with state.lock:
        uid, token = user_of(state, headers)
        user = state.users[uid]

        if method == "POST" and path == "/api/auth/link":
            link = "link-" + secrets.token_hex(6)
            state.links[link] = uid
            return 200, {"link": link}
        if method == "POST" and path == "/api/auth/logout":
            state.revoked.add(token)
            return 200, None
        if method == "POST" and path == "/api/auth/unlink":
            provider = (json_body(body) or {}).get("provider")
            other = "google" if provider == "discord" else "discord"
            if provider not in ("google", "discord"):
                raise Reply(400, {"error": "Unknown login"})
            if not user.get(other):
                raise Reply(400, {"error": "That's your only login"})
            user[provider] = False
            return 200, state.me(uid)
        if path == "/api/me" and method == "GET":
            return 200, state.me(uid)
        if path == "/api/me" and method == "DELETE":
            # The account goes with its shared links and its place in a squad.
            leave_squad(state, uid)
            for sid in [sid for sid, share in state.shares.items() if share["owner"] == uid]:
                del state.shares[sid]
            del state.users[uid]
            for tok, tok_uid in state.tokens.items():
                if tok_uid == uid:
                    state.revoked.add(tok)
            return 200, None
        if method == "POST" and path == "/api/profile":
            patch = json_body(body)
            if not isinstance(patch, dict):
                raise Reply(400, {"error": "Bad profile change"})
            if "handle" in patch:
                if not isinstance(patch["handle"], str) or not HANDLE.match(patch["handle"]):
                    raise Reply(400, {"error": "Use 3 to 20 letters, numbers, - or _"})
                if any(u.get("handle") == patch["handle"] and u["id"] != uid for u in state.users.values()):
                    raise Reply(409, {"error": "That name is taken"})
            if "name_color" in patch:
                colors = user.get("name_colors") or {}
                if patch["name_color"] not in colors:
                    raise Reply(400, {"error": "Unknown colour"})
                user["name_color_id"] = patch["name_color"]
                user["name_color"] = colors[patch["name_color"]]
                patch = {k: v for k, v in patch.items() if k != "name_color"}
            for key in ("handle", "profile_hidden", "playtime_hidden"):
                if key in patch:
                    user[key] = patch[key]
            if "handle" in patch:
                user["profile_url"] = None
            return 200, state.me(uid)
        if path == "/api/profile/banner" and method == "POST":
            request = json_body(body) or {}
            if user.get("custom_banned"):
                raise Reply(403, {"error": "Banners are turned off for this account"})
            name = state.next_id("banner-")
            state.pending[name] = {"owner": uid, "request": request}
            return 200, {"upload": f"{base}/upload/{name}"}
        if path == "/api/profile/banner/done" and method == "POST":
            name = max((k for k, v in state.pending.items() if k.startswith("banner-") and v["owner"] == uid),
                       default=None, key=lambda k: int(k.split("-")[1]))
            if name is None or name not in state.uploads:
                raise Reply(400, {"error": "Nothing was uploaded"})
            del state.pending[name]
            user["banner"] = f"{base}/s/{name}"
            return 200, state.me(uid)
        if path == "/api/profile/banner" and method == "DELETE":
            user.pop("banner", None)
            return 200, state.me(uid)
        if method == "POST" and path == "/api/playtime":
            state.playtime[uid] = json_body(body)
            return 200, None
        if method == "POST" and path == "/api/stats":
            state.stats[uid] = json_body(body)
            return 200, None

        # Squads.
        if path == "/api/squad/events" and method == "GET":
            since = one("since")
            user["playing"] = {"game": one("game"), "share": one("feed") == "1", "seen": time.time(),
                               "since": int(since) * 1000 if since and re.fullmatch(r"-?[0-9]{1,15}", since) else None}
            after = one("after")
            if after is not None:
                after = int(after)
                deadline = time.monotonic() + float(state.config["poll_hold"])
                while True:
                    news = state.news_for(uid, after)
                    if news or uid in state.update_now or uid in state.poked or uid not in state.users:
                        break
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    state.news.wait(left)
            state.poked.discard(uid)
            news = state.news_for(uid, after)
            reply = {"squad": state.squad_of(uid) is not None, "seq": state.seq,
                     "events": news if after is not None else []}
            if user.get("admin"):
                reply["open_reports"] = state.open_report_count(user)
            if uid in state.update_now:
                state.update_now.discard(uid)
                reply["update_now"] = True
            return 200, reply
        if path == "/api/squad/clip" and method == "POST":
            request = json_body(body) or {}
            moment = state.next_id("moment-")
            squad = state.squad_of(uid)
            if squad:
                others = [m for m in squad["members"] if m != uid]
                state.push_news(others, {"type": "clip", "moment": moment, "game": request.get("game", ""),
                                         "seconds": request.get("seconds", 0), "from": {"name": user["name"]}},
                                time.time())
            return 200, {"moment": moment}
        if path == "/api/squad" and method == "GET":
            return 200, {"squad": state.squad_view(state.squad_of(uid), uid)}
        if path == "/api/squad" and method == "POST":
            if state.squad_of(uid):
                raise Reply(400, {"error": "You're already in a squad"})
            code = secrets.token_hex(3).upper()
            state.squads[code] = {"code": code, "owner": uid, "members": [uid], "max": 8}
            return 200, {"squad": state.squad_view(state.squads[code], uid)}
        if path == "/api/squad/join" and method == "POST":
            code = (json_body(body) or {}).get("code")
            squad = state.squads.get(code)
            if squad is None:
                raise Reply(404, {"error": "No squad has that code"})
            if len(squad["members"]) >= squad["max"]:
                raise Reply(400, {"error": "That squad is full"})
            if uid not in squad["members"]:
                old = state.squad_of(uid)
                if old:
                    old["members"].remove(uid)
                squad["members"].append(uid)
            return 200, {"squad": state.squad_view(squad, uid)}
        if path == "/api/squad/leave" and method == "POST":
            leave_squad(state, uid)
            return 200, None
        if path.startswith("/api/squad/members/") and method == "DELETE":
            squad = state.squad_of(uid)
            if squad is None or squad["owner"] != uid:
                raise Reply(403, {"error": "Only the squad's owner can remove people"})
            member = path[len("/api/squad/members/"):]
            if member in squad["members"] and member != uid:
                squad["members"].remove(member)
            return 200, {"squad": state.squad_view(squad, uid)}
        if path == "/api/squad/leaderboard" and method == "GET":
            period = one("period")
            if period not in ("month", "all"):
                raise Reply(400, {"error": "Unknown period"})
            squad = state.squad_of(uid)
            if squad is None:
                return 200, {"squad": False, "rows": []}
            return 200, {"squad": True, "rows": [state.leader_row(m, uid, period) for m in squad["members"]
                                                 if m in state.users]}
        if path == "/api/feed" and method == "GET":
            squad = state.squad_of(uid)
            if squad is None:
                return 200, {"squad": False, "playing": [], "clips": []}
            members = [m for m in squad["members"] if m in state.users]
            playing = [{"user": state.user_ref(m, uid), **game} for m in members if (game := state.playing_of(m))]
            clips = [state.feed_item(s, uid) for s in state.recent_clips(members)]
            return 200, {"squad": True, "playing": playing, "clips": clips}
        if path == "/api/badges" and method == "GET":
            return 200, {"badges": user.get("badges", [])}
        m = re.fullmatch(r"/api/users/([^/]+)", path)
        if m and method == "GET":
            if m.group(1) not in state.users:
                return 200, None
            return 200, state.profile(m.group(1), uid)
        m = re.fullmatch(r"/api/users/([^/]+)/report", path)
        if m and method == "POST":
            if m.group(1) not in state.users:
                raise Reply(404, {"error": "No one here"})
            add_report(state, {"user": m.group(1)}, uid, json_body(body), headers)
            return 200, None
        m = re.fullmatch(r"/api/moments/([^/]+)/angles", path)
        if m and method == "GET":
            # The teammates' shared videos of the moment, the asker's own left out.
            angles = [{"id": s["id"], "name": state.users.get(s["owner"], {}).get("name", "?"), "video": s["video"]}
                      for s in state.shares.values()
                      if s.get("moment") == unquote(m.group(1)) and s["owner"] != uid and s["kind"] == "clip"]
            return 200, {"angles": angles}

        # Shares and screenshots.
        if path in ("/api/shares", "/api/shots") and method == "POST":
            request = json_body(body) or {}
            shot = path == "/api/shots"
            if not state.settings.get("sharing_open", True):
                raise Reply(403, {"error": "Sharing is off for now"})
            if not shot:
                for share in state.shares.values():
                    if share["owner"] == uid and request.get("fingerprint") and \
                            share.get("fingerprint") == request.get("fingerprint"):
                        return 200, {"existing": {**state.share_view(share, uid), "already": True}}
                if (request.get("size") or 0) > user["max_clip"]:
                    raise Reply(413, {"error": "This clip is too big to share"})
            sid = state.next_id("shot-" if shot else "share-")
            state.pending[sid] = {"owner": uid, "request": request}
            reply = {"id": sid, "upload": f"{base}/upload/{sid}"}
            if not shot and request.get("thumb_size"):
                reply["thumb_upload"] = f"{base}/upload/{sid}.jpg"
            return 200, reply
        m = re.fullmatch(r"/api/(shares|shots)/([^/]+)/done", path)
        if m and method == "POST":
            sid = m.group(2)
            pending = state.pending.get(sid)
            if pending is None or pending["owner"] != uid or sid not in state.uploads:
                raise Reply(400, {"error": "Nothing was uploaded"})
            del state.pending[sid]
            request = pending["request"]
            shot = m.group(1) == "shots"
            size = len(state.uploads[sid])
            created = int(time.time() * 1000)
            keep_until = None if user.get("keep_forever") else created + 86_400_000 * user["keep_days"]
            share = {"id": sid, "kind": "shot" if shot else "clip", "url": f"{base}/c/{sid}",
                     "video": "" if shot else f"{state.config['share_prefix']}{sid}",
                     "image": f"{state.config['share_prefix']}{sid}" if shot else None,
                     "title": request.get("title") or ("Screenshot" if shot else sid), "game": request.get("game"),
                     "size": size, "duration": request.get("duration"), "views": 0, "created": created,
                     "expires": keep_until, "already": False, "moment": request.get("moment"), "pinned": False,
                     "slug": None, "thumb": f"{base}/s/{sid}.jpg" if f"{sid}.jpg" in state.uploads else None,
                     "owner": uid, "fingerprint": request.get("fingerprint"), "keep_until": keep_until,
                     "by": {kind: [] for kind in REACTION_KINDS}}
            state.shares[sid] = share
            user["used"] = user.get("used", 0) + size
            squad = state.squad_of(uid)
            if squad and not shot:
                state.push_news([x for x in squad["members"] if x != uid],
                                {"type": "share", "title": share["title"], "game": share["game"] or "",
                                 "from": {"name": user["name"]}}, time.time())
            return 200, state.share_view(share, uid)
        if path == "/api/shares" and method == "GET":
            # Newest first, as the Shared links tab lists them.
            return 200, [state.share_view(s, uid) for s in reversed(state.shares.values()) if s["owner"] == uid]
        m = re.fullmatch(r"/api/shares/([^/]+)(/[a-z-]+)?", path)
        if m:
            share = state.shares.get(m.group(1))
            action = m.group(2) or ""
            if share is None:
                raise Reply(404, {"error": "That link doesn't exist anymore"})
            mine = share["owner"] == uid
            if action == "" and method == "DELETE":
                if not mine and not user.get("admin"):
                    raise Reply(403, {"error": "That's not your link"})
                owner = state.users.get(share["owner"])
                if owner:
                    owner["used"] = max(0, owner.get("used", 0) - share["size"])
                del state.shares[share["id"]]
                if not mine:
                    admin_log(state, uid, "Deleted screenshot" if share["kind"] == "shot" else "Deleted clip",
                              share["owner"], share["title"])
                return 200, None
            if action == "/react" and method == "POST":
                emoji = (json_body(body) or {}).get("emoji")
                if emoji not in REACTION_KINDS:
                    raise Reply(400, {"error": "Unknown reaction"})
                who = share["by"][emoji]
                if uid in who:
                    who.remove(uid)
                else:
                    who.append(uid)
                return 200, state.reactions_view(share, uid)
            if action == "/report" and method == "POST":
                add_report(state, {"share": share["id"]}, uid, json_body(body), headers)
                return 200, None
            if action == "/slug" and method == "PUT":
                if not mine:
                    raise Reply(403, {"error": "That's not your link"})
                if user.get("custom_banned"):
                    raise Reply(403, {"error": "Link names are turned off for this account"})
                slug = (json_body(body) or {}).get("slug") or ""
                if slug and not re.fullmatch(r"[a-z0-9-]{3,40}", slug):
                    raise Reply(400, {"error": "Use 3 to 40 letters, numbers or -"})
                if slug and any(s.get("slug") == slug and s is not share for s in state.shares.values()):
                    raise Reply(409, {"error": "That name is taken"})
                set_slug(state, share, slug or None)
                # The whole share, its link following the name; "slug" null once removed, so that a row the
                # reply is merged into loses its old name.
                return 200, {**state.share_view(share, uid), "slug": share["slug"]}
            if action == "/pin" and method == "PUT":
                if not mine:
                    raise Reply(403, {"error": "That's not your link"})
                pinned = bool((json_body(body) or {}).get("pinned"))
                if pinned and share["kind"] == "shot":
                    raise Reply(400, {"error": "Only clips can be pinned"})
                limit = user.get("pin_limit") or 0
                if pinned and not share["pinned"] and \
                        sum(1 for s in state.shares.values() if s["owner"] == uid and s["pinned"]) >= limit:
                    raise Reply(400, {"error": f"You can pin {limit} clips"})
                # A pinned clip stays until it is unpinned; then its usual end applies again.
                share["pinned"] = pinned
                share["expires"] = None if pinned else share["keep_until"]
                return 200, state.share_view(share, uid)

        # Administration.
        if path.startswith("/api/admin/"):
            need_admin(state, uid)
            if path == "/api/admin/users" and method == "GET":
                return 200, [{"id": u["id"], "name": u["name"], "avatar": u.get("avatar"), "quota": u["quota"],
                              "used": u.get("used", 0), "last_seen": u.get("last_seen", 0),
                              "app_version": u.get("app_version"), "profile_url": state.me(u["id"])["profile_url"],
                              "update_sent": u.get("update_sent", False)} for u in state.users.values()]
            m = re.fullmatch(r"/api/admin/users/([^/]+)/(quota|update|moderate)", path)
            if m:
                target = state.users.get(m.group(1))
                if target is None:
                    raise Reply(404, {"error": "No such user"})
                if m.group(2) == "quota" and method == "PUT":
                    gb = (json_body(body) or {}).get("quota_gb")
                    if not isinstance(gb, (int, float)) or gb < 0:
                        raise Reply(400, {"error": "Bad quota"})
                    target["quota"] = round(gb * GB)
                    admin_log(state, uid, "Changed storage", target["id"], f"{gb:g} GB")
                    return 200, None
                if m.group(2) == "update" and method == "POST":
                    target["update_sent"] = True
                    state.update_now.add(target["id"])
                    state.news.notify_all()
                    admin_log(state, uid, "Asked for an update", target["id"])
                    return 200, None
                if m.group(2) == "moderate" and method == "POST":
                    request = json_body(body) or {}
                    if request.get("remove_banner"):
                        target.pop("banner", None)
                    if request.get("reset_links"):
                        for share in state.shares.values():
                            if share["owner"] == target["id"]:
                                set_slug(state, share, None)
                    if request.get("ban"):
                        target["custom_banned"] = True
                    admin_log(state, uid, "Banned from banners and link names" if request.get("ban") else
                              "Removed banner", target["id"])
                    return 200, None
            if path == "/api/admin/reports" and method == "GET":
                return 200, [item for item, _ in state.report_items()]
            m = re.fullmatch(r"/api/admin/reports/([^/]+)/keep", path)
            if m and method == "POST":
                # The item's id: a share's id, or for a profile the id of one of its reports.
                for item, reports in state.report_items():
                    if item["id"] == m.group(1):
                        for report in reports:
                            report["closed"] = True
                        poke_admins(state)
                        admin_log(state, uid, "Kept a reported item", (item["owner"] or {}).get("id"),
                                  item["title"])
                        return 200, None
                raise Reply(404, {"error": "That report is closed already"})
            if path == "/api/admin/log" and method == "GET":
                return 200, [state.log_entry(e) for e in reversed(state.admin_log[-100:])]
            if path == "/api/admin/settings" and method == "GET":
                return 200, state.server_settings()
            if path == "/api/admin/settings" and method == "PUT":
                settings = json_body(body)
                if not isinstance(settings, dict):
                    raise Reply(400, {"error": "Bad settings"})
                state.settings = {k: v for k, v in settings.items() if k != "blocked_defaults"}
                admin_log(state, uid, "Changed the server settings", None)
                return 200, state.server_settings()
            m = re.fullmatch(r"/api/admin/shares/([^/]+)/reset-slug", path)
            if m and method == "POST":
                share = state.shares.get(m.group(1))
                if share is None:
                    raise Reply(404, {"error": "That link doesn't exist anymore"})
                if share["slug"]:
                    admin_log(state, uid, "Reset a link name", share["owner"], share["slug"])
                set_slug(state, share, None)
                return 200, None

    raise Reply(404, {"error": "Not found"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="also append every request to this file as JSON lines")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    server.state = State(f"http://127.0.0.1:{port}")
    server.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: threading.Thread(target=server.shutdown, daemon=True).start())
    print(f"listening on http://127.0.0.1:{port}", flush=True)
    server.serve_forever(poll_interval=0.1)
    # Held requests must not keep the process alive.
    with server.state.lock:
        for _, released in server.state.hung:
            released.set()
    sys.exit(0)


if __name__ == "__main__":
    main()
