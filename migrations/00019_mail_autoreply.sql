-- The automatic reply of a mailbox, from its first to its last day.
-- velqor:up
ALTER TABLE mail_accounts
    ADD COLUMN reply_on boolean NOT NULL DEFAULT false,
    ADD COLUMN reply_subject text NOT NULL DEFAULT '',
    ADD COLUMN reply_body text NOT NULL DEFAULT '',
    ADD COLUMN reply_from date,
    ADD COLUMN reply_until date;

-- velqor:down
ALTER TABLE mail_accounts
    DROP COLUMN reply_on,
    DROP COLUMN reply_subject,
    DROP COLUMN reply_body,
    DROP COLUMN reply_from,
    DROP COLUMN reply_until;
