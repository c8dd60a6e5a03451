-- Visitor statistics of the sites by day: totals, breakdowns, and the visitor hashes of the last days
-- so that a visitor is counted once a day.
-- velqor:up
CREATE TABLE site_stats_day (
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    day date NOT NULL,
    pageviews bigint NOT NULL DEFAULT 0,
    visitors bigint NOT NULL DEFAULT 0,
    bot_hits bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (domain_id, day)
);

-- Unique visitors by country, language, device, browser and system; page views by page and
-- referrer; 404 answers by path.
CREATE TABLE site_stats_dim (
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    day date NOT NULL,
    kind text NOT NULL
        CHECK (kind IN ('country', 'language', 'device', 'browser', 'os', 'page', 'referrer', 'not_found')),
    value text NOT NULL,
    n bigint NOT NULL,
    PRIMARY KEY (domain_id, day, kind, value)
);

CREATE TABLE site_stats_seen (
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    day date NOT NULL,
    visitor text NOT NULL,
    PRIMARY KEY (domain_id, day, visitor)
);

-- velqor:down
DROP TABLE site_stats_seen, site_stats_dim, site_stats_day;
