-- Distribution lists: mail to the list goes to every member. Same local-part rule as mailboxes.
-- velqor:up
CREATE TABLE mail_lists (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    local_part text NOT NULL
        CHECK (local_part ~ '^[a-z0-9]([a-z0-9._+-]{0,62}[a-z0-9])?$' AND local_part !~ '\.\.'),
    members text[] NOT NULL CHECK (cardinality(members) BETWEEN 1 AND 1000),
    members_only boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (domain_id, local_part)
);

-- velqor:down
DROP TABLE mail_lists;
