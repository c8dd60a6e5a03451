-- Mailboxes and forwarders. A local part is 1 to 64 characters without two dots in a row; the
-- forwarder '*' is the catch-all of its domain.
-- velqor:up
CREATE TABLE mail_accounts (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    local_part text NOT NULL
        CHECK (local_part ~ '^[a-z0-9]([a-z0-9._+-]{0,62}[a-z0-9])?$' AND local_part !~ '\.\.'),
    password_hash text NOT NULL,
    quota_mb integer NOT NULL DEFAULT 0 CHECK (quota_mb >= 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (domain_id, local_part)
);

CREATE TABLE mail_aliases (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    local_part text NOT NULL
        CHECK (local_part = '*'
               OR (local_part ~ '^[a-z0-9]([a-z0-9._+-]{0,62}[a-z0-9])?$' AND local_part !~ '\.\.')),
    destinations text[] NOT NULL CHECK (cardinality(destinations) BETWEEN 1 AND 20),
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (domain_id, local_part)
);

-- velqor:down
DROP TABLE mail_aliases;
DROP TABLE mail_accounts;
