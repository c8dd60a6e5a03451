-- Limits on subdomains, lists and forwarders; each user's block of local ports for apps and containers.
-- velqor:up
ALTER TABLE packages
    ADD COLUMN max_subdomains integer NOT NULL DEFAULT 0 CHECK (max_subdomains >= 0),
    ADD COLUMN max_email_lists integer NOT NULL DEFAULT 0 CHECK (max_email_lists >= 0),
    ADD COLUMN max_email_forwarders integer NOT NULL DEFAULT 0 CHECK (max_email_forwarders >= 0);

-- NULL until the first app or container allocates the block.
ALTER TABLE users
    ADD COLUMN port_base integer CHECK (port_base BETWEEN 1024 AND 65535),
    ADD COLUMN port_count integer CHECK (port_count BETWEEN 1 AND 1000);

-- velqor:down
ALTER TABLE users
    DROP COLUMN port_base,
    DROP COLUMN port_count;
ALTER TABLE packages
    DROP COLUMN max_subdomains,
    DROP COLUMN max_email_lists,
    DROP COLUMN max_email_forwarders;
