-- Links for setting a password: 'reset' (asked for at sign-in) or 'invite' (sent with a new account).
-- Only a hash of each token is kept.
-- velqor:up
CREATE TABLE password_tokens (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('reset', 'invite')),
    token_hash bytea NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    used_at timestamptz
);
CREATE INDEX password_tokens_user_idx ON password_tokens (user_id);

-- velqor:down
DROP TABLE password_tokens;
