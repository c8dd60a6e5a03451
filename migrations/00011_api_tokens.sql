-- Personal API tokens; only a hash of each token is kept.
-- velqor:up
CREATE TABLE api_tokens (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 60),
    token_hash bytea NOT NULL UNIQUE,
    scope text NOT NULL CHECK (scope IN ('read', 'write')),
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz, -- NULL: never expires
    last_used_at timestamptz,
    last_ip inet
);
CREATE INDEX api_tokens_user_idx ON api_tokens (user_id);

-- velqor:down
DROP TABLE api_tokens;
