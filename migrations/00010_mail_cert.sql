-- State of the certificate for a domain's mail names (mail., imap., pop., smtp., webmail.).
-- velqor:up
ALTER TABLE domains
    ADD COLUMN mail_cert_status text NOT NULL DEFAULT ''
        CHECK (mail_cert_status IN ('', 'active', 'failed')),
    ADD COLUMN mail_cert_error text NOT NULL DEFAULT '',
    ADD COLUMN mail_cert_attempt timestamptz,
    ADD COLUMN mail_cert_expires timestamptz;

-- velqor:down
ALTER TABLE domains
    DROP COLUMN mail_cert_status,
    DROP COLUMN mail_cert_error,
    DROP COLUMN mail_cert_attempt,
    DROP COLUMN mail_cert_expires;
