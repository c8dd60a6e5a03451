-- Networks from which a customer lets one of his databases be reached from outside.
-- velqor:up
CREATE TABLE database_remote (
    database_id uuid NOT NULL REFERENCES user_databases (id) ON DELETE CASCADE,
    cidr cidr NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (database_id, cidr)
);

-- velqor:down
DROP TABLE database_remote;
