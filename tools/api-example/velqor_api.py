#!/usr/bin/env python3
"""What a user's script does with the panel's JSON API, with nothing but the
standard library: create a site, add a DNS record, create a mailbox and a
database, restart an app, then delete what it made.

    VELQOR_URL=http://127.0.0.1:2087 VELQOR_TOKEN=vqr_... tools/api-example/velqor_api.py example.test

The token is made on the account page (My account, API tokens) with the
access "read and change"; it acts as its user.
"""
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


class APIError(Exception):
    def __init__(self, status, text):
        super().__init__(f"{status}: {text}")
        self.status = status


class Panel:
    def __init__(self, base, token):
        self.base = base.rstrip("/") + "/api/v1"
        self.token = token

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.token)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return json.load(resp)
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                text = json.loads(raw)["error"]
            except (ValueError, KeyError, TypeError):
                # Not the API's answer: a wrong token or address gets a plain 404 page.
                text = "no API here (check the address and the token)"
            raise APIError(e.code, text) from None


def quote(s):
    return urllib.parse.quote(s, safe="@")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: velqor_api.py DOMAIN")
    domain = sys.argv[1].strip().lower()
    token = os.environ.get("VELQOR_TOKEN", "")
    if not token:
        sys.exit("set VELQOR_TOKEN to an API token (vqr_...)")
    api = Panel(os.environ.get("VELQOR_URL", "http://127.0.0.1:2087"), token)

    me = api.call("GET", "/me")
    print(f"signed in as {me['username']} ({me['role']}) with the token {me['token']!r} ({me['scope']})")

    made = api.call("POST", "/sites", {"domain": domain, "kind": "static", "mail": True})
    print("site:", made["domain"], made["note"])
    try:
        api.call("POST", f"/dns/{quote(domain)}/records",
                 {"records": [{"name": "api-test", "type": "TXT", "content": "made by a script", "ttl": 300}]})
        print("record: api-test TXT")

        box = api.call("POST", "/mail/accounts", {"address": "script@" + domain, "quota_mb": 100})
        print("mailbox:", box["address"], "password", box.get("password", "(as given)"))

        suffix = "".join(c for c in domain.split(".")[0] if c.isalnum())[:8] or "app"
        db = api.call("POST", "/databases", {"engine": "postgresql", "suffix": suffix})
        print(f"database: {db['name']} user {db['user']} on {db['host']}:{db['port']}")

        apps = api.call("GET", "/apps")["apps"]
        if apps:
            app = apps[0]
            done = api.call("POST", f"/apps/{quote(app['name'])}/restart?owner={quote(app['owner'])}")
            print("app:", done["app"], done["done"])
        else:
            print("app: none to restart")

        api.call("DELETE", f"/databases/{quote(db['name'])}")
        api.call("DELETE", f"/mail/accounts/{quote(box['address'])}")
        api.call("DELETE", f"/dns/{quote(domain)}/records", {"records": [{"name": "api-test", "type": "TXT"}]})
    finally:
        api.call("DELETE", f"/sites/{quote(domain)}")
        print("deleted the database, the mailbox, the record and the site", domain)


if __name__ == "__main__":
    try:
        main()
    except APIError as e:
        sys.exit(f"the panel refused: {e}")
