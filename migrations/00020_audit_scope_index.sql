-- The audit log read by account: a customer's (and a reseller's) pages and
-- exports select the entries that ran as given accounts, newest first, and
-- the category list of every page reads the distinct first segments of the
-- actions. Without these both scan the whole log.
-- velqor:up
CREATE INDEX audit_log_effective_idx ON audit_log (effective_user_id, id DESC);
CREATE INDEX audit_log_category_idx ON audit_log (split_part(action, '.', 1), effective_user_id);

-- velqor:down
DROP INDEX audit_log_category_idx;
DROP INDEX audit_log_effective_idx;
