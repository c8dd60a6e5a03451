-- FTP and SFTP logins, each locked into one directory of its owner's home.
-- velqor:up
CREATE TABLE ftp_accounts (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    login text NOT NULL UNIQUE CHECK (login ~ '^[a-z][a-z0-9_]{2,31}$'),
    password_hash text NOT NULL,
    dir text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX ftp_accounts_user_idx ON ftp_accounts (user_id);

-- velqor:down
DROP TABLE ftp_accounts;
