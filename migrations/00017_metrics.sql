-- Load of the machine and of each account, in buckets of a minute and of an hour.
-- velqor:up
CREATE TABLE metrics_host (
    bucket text NOT NULL CHECK (bucket IN ('min', 'hour')),
    at timestamptz NOT NULL, -- start of the bucket
    cpu real NOT NULL, -- percent of all cores, average over the bucket
    cpu_max real NOT NULL,
    load1 real NOT NULL,
    mem_used bigint NOT NULL,
    mem_total bigint NOT NULL,
    swap_used bigint NOT NULL,
    disk_used bigint NOT NULL,
    disk_total bigint NOT NULL,
    net_rx real NOT NULL, -- bytes per second
    net_tx real NOT NULL,
    PRIMARY KEY (bucket, at)
);

CREATE TABLE metrics_user (
    bucket text NOT NULL CHECK (bucket IN ('min', 'hour')),
    at timestamptz NOT NULL,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    cpu real NOT NULL,
    cpu_max real NOT NULL,
    mem bigint NOT NULL,
    mem_max bigint NOT NULL,
    PRIMARY KEY (bucket, at, user_id)
);
CREATE INDEX metrics_user_user_idx ON metrics_user (user_id, bucket, at);

-- velqor:down
DROP TABLE metrics_user, metrics_host;
