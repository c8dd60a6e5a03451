-- The www and forced-HTTPS switches of a site.
-- velqor:up
ALTER TABLE sites
    ADD COLUMN www boolean NOT NULL DEFAULT false,
    ADD COLUMN force_https boolean NOT NULL DEFAULT false;

-- velqor:down
ALTER TABLE sites
    DROP COLUMN www,
    DROP COLUMN force_https;
