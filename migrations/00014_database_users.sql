-- Further users of one database besides its own, with full access or read-only.
-- velqor:up
CREATE TABLE database_users (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    database_id uuid NOT NULL REFERENCES user_databases (id) ON DELETE CASCADE,
    engine db_engine NOT NULL,
    name text NOT NULL CHECK (name ~ '^[a-z][a-z0-9_]{1,30}$'),
    read_only boolean NOT NULL DEFAULT false,
    password_encrypted bytea NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (engine, name)
);
CREATE INDEX database_users_db_idx ON database_users (database_id);

-- velqor:down
DROP TABLE database_users;
