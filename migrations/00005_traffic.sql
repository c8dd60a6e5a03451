-- Monthly traffic per customer and domain name (kept by name, so deleting a site does not reset the
-- month), where each access-log scan ended, and the switches for enforcing the bandwidth limit.
-- velqor:up
CREATE TABLE traffic_usage (
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    domain text NOT NULL,
    month date NOT NULL,
    bytes bigint NOT NULL DEFAULT 0 CHECK (bytes >= 0),
    PRIMARY KEY (user_id, domain, month)
);

CREATE TABLE traffic_cursors (
    domain text PRIMARY KEY,
    inode bigint NOT NULL,
    off bigint NOT NULL CHECK (off >= 0)
);

ALTER TABLE packages ADD COLUMN bandwidth_enforce boolean NOT NULL DEFAULT false;
ALTER TABLE sites ADD COLUMN suspended boolean NOT NULL DEFAULT false;

-- velqor:down
ALTER TABLE sites DROP COLUMN suspended;
ALTER TABLE packages DROP COLUMN bandwidth_enforce;
DROP TABLE traffic_cursors;
DROP TABLE traffic_usage;
