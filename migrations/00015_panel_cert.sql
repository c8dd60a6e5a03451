-- State of the certificate for panel.<domain>, the panel under the customer's own name.
-- velqor:up
ALTER TABLE domains
    ADD COLUMN panel_cert_status text NOT NULL DEFAULT ''
        CHECK (panel_cert_status IN ('', 'active', 'failed')),
    ADD COLUMN panel_cert_error text NOT NULL DEFAULT '',
    ADD COLUMN panel_cert_attempt timestamptz,
    ADD COLUMN panel_cert_expires timestamptz;

-- velqor:down
ALTER TABLE domains
    DROP COLUMN panel_cert_status,
    DROP COLUMN panel_cert_error,
    DROP COLUMN panel_cert_attempt,
    DROP COLUMN panel_cert_expires;
