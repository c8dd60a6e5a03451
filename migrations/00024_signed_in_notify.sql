-- Every change of what a signed-in request reads about itself (its session,
-- the user and the real user with their packages, the user's own sites) is
-- announced on the channel velqor_signed_in, so that every panel process on
-- the database can drop what it keeps of it in memory; the notice tells the
-- process that made the change at once, before its transaction's caller goes on.
-- Both carry the transaction's id: the writer waits until its own listener
-- has the announcement, which every listener gets at the same moment.
-- velqor:up
-- velqor:begin
CREATE FUNCTION velqor_signed_in_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('velqor_signed_in', txid_current()::text);
    -- Only the panel's own connections ask for the notice (others, psql
    -- among them, would only show it).
    IF current_setting('velqor.signed_in_notice', true) = 'on' THEN
        RAISE NOTICE 'velqor_signed_in changed %', txid_current();
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER sessions_signed_in AFTER UPDATE OR DELETE OR TRUNCATE ON sessions
    FOR EACH STATEMENT EXECUTE FUNCTION velqor_signed_in_changed();
CREATE TRIGGER users_signed_in AFTER UPDATE OR DELETE OR TRUNCATE ON users
    FOR EACH STATEMENT EXECUTE FUNCTION velqor_signed_in_changed();
CREATE TRIGGER packages_signed_in AFTER UPDATE OR DELETE OR TRUNCATE ON packages
    FOR EACH STATEMENT EXECUTE FUNCTION velqor_signed_in_changed();
CREATE TRIGGER domains_signed_in AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON domains
    FOR EACH STATEMENT EXECUTE FUNCTION velqor_signed_in_changed();
CREATE TRIGGER sites_signed_in AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON sites
    FOR EACH STATEMENT EXECUTE FUNCTION velqor_signed_in_changed();
-- velqor:end

-- velqor:down
-- velqor:begin
DROP TRIGGER sites_signed_in ON sites;
DROP TRIGGER domains_signed_in ON domains;
DROP TRIGGER packages_signed_in ON packages;
DROP TRIGGER users_signed_in ON users;
DROP TRIGGER sessions_signed_in ON sessions;
DROP FUNCTION velqor_signed_in_changed();
-- velqor:end
