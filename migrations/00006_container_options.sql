-- Shared directories, command and restart policy of a container.
-- velqor:up
-- volumes: [{"source": ..., "target": ...}]; command: a list of texts replacing the image's command.
ALTER TABLE containers
    ADD COLUMN volumes jsonb NOT NULL DEFAULT '[]',
    ADD COLUMN command jsonb NOT NULL DEFAULT '[]',
    ADD COLUMN restart text NOT NULL DEFAULT 'unless-stopped'
        CHECK (restart IN ('unless-stopped', 'always', 'on-failure', 'no'));

-- velqor:down
ALTER TABLE containers
    DROP COLUMN volumes,
    DROP COLUMN command,
    DROP COLUMN restart;
