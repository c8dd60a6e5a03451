-- The second factor: a sealed TOTP secret, single-use recovery codes, the state between password and
-- code, and a public id per session so that sessions can be listed and ended without their tokens.
-- velqor:up
ALTER TABLE users
    ADD COLUMN totp_secret_enc bytea,
    ADD COLUMN totp_enabled boolean NOT NULL DEFAULT false,
    ADD COLUMN totp_last_step bigint NOT NULL DEFAULT 0;

CREATE TABLE recovery_codes (
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    code_hash bytea NOT NULL,
    used_at timestamptz,
    PRIMARY KEY (user_id, code_hash)
);

CREATE TABLE login_challenges (
    token_hash bytea PRIMARY KEY,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at timestamptz NOT NULL,
    attempts integer NOT NULL DEFAULT 0
);
CREATE INDEX login_challenges_expiry_idx ON login_challenges (expires_at);

-- Existing sessions get fresh ids (the default is evaluated per row).
ALTER TABLE sessions ADD COLUMN id uuid NOT NULL DEFAULT gen_random_uuid();
CREATE UNIQUE INDEX sessions_id_idx ON sessions (id);

-- velqor:down
DROP INDEX sessions_id_idx;
ALTER TABLE sessions DROP COLUMN id;
DROP TABLE login_challenges;
DROP TABLE recovery_codes;
ALTER TABLE users
    DROP COLUMN totp_secret_enc,
    DROP COLUMN totp_enabled,
    DROP COLUMN totp_last_step;
