-- Core tables of the panel and the rule that only resellers have customers.
-- velqor:up
-- velqor:begin
CREATE EXTENSION IF NOT EXISTS citext;

CREATE TYPE user_role AS ENUM ('admin', 'reseller', 'customer');
CREATE TYPE package_kind AS ENUM ('reseller', 'customer');
CREATE TYPE db_engine AS ENUM ('postgresql', 'mysql', 'mongodb');
CREATE TYPE site_kind AS ENUM ('static', 'php', 'proxy', 'app', 'container');

CREATE TABLE packages (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    owner_id uuid,
    kind package_kind NOT NULL,
    name text NOT NULL CHECK (length(name) BETWEEN 1 AND 100),
    description text NOT NULL DEFAULT '',
    enabled boolean NOT NULL DEFAULT true,
    disk_mb integer NOT NULL DEFAULT 0 CHECK (disk_mb >= 0),
    bandwidth_mb integer NOT NULL DEFAULT 0 CHECK (bandwidth_mb >= 0),
    max_domains integer NOT NULL DEFAULT 0 CHECK (max_domains >= 0),
    max_sites integer NOT NULL DEFAULT 0 CHECK (max_sites >= 0),
    max_apps integer NOT NULL DEFAULT 0 CHECK (max_apps >= 0),
    max_email_accounts integer NOT NULL DEFAULT 0 CHECK (max_email_accounts >= 0),
    max_ftp_accounts integer NOT NULL DEFAULT 0 CHECK (max_ftp_accounts >= 0),
    max_customers integer NOT NULL DEFAULT 0 CHECK (max_customers >= 0),
    db_engines db_engine[] NOT NULL DEFAULT '{}',
    max_postgresql_dbs integer NOT NULL DEFAULT 0 CHECK (max_postgresql_dbs >= 0),
    max_mysql_dbs integer NOT NULL DEFAULT 0 CHECK (max_mysql_dbs >= 0),
    max_mongodb_dbs integer NOT NULL DEFAULT 0 CHECK (max_mongodb_dbs >= 0),
    max_containers integer NOT NULL DEFAULT 0 CHECK (max_containers >= 0),
    container_cpu_pct integer NOT NULL DEFAULT 0 CHECK (container_cpu_pct >= 0),
    container_memory_mb integer NOT NULL DEFAULT 0 CHECK (container_memory_mb >= 0),
    container_ports int4multirange NOT NULL DEFAULT '{}',
    php_versions text[] NOT NULL DEFAULT '{}',
    allow_filebrowser boolean NOT NULL DEFAULT false,
    allow_custom_ssl boolean NOT NULL DEFAULT true,
    allow_dedicated_ip boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX packages_owner_name_uq
    ON packages (coalesce(owner_id, '00000000-0000-0000-0000-000000000000'::uuid), name);

CREATE TABLE users (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    username citext NOT NULL UNIQUE CHECK (username::text ~ '^[a-z][a-z0-9_-]{1,31}$'),
    email citext NOT NULL UNIQUE,
    password_hash text NOT NULL,
    full_name text NOT NULL DEFAULT '',
    phone text NOT NULL DEFAULT '',
    role user_role NOT NULL,
    parent_id uuid REFERENCES users (id) ON DELETE RESTRICT,
    package_id uuid REFERENCES packages (id) ON DELETE RESTRICT,
    is_active boolean NOT NULL DEFAULT true,
    totp_secret bytea,
    linux_uid integer UNIQUE,
    home_dir text,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CHECK (role <> 'admin' OR (parent_id IS NULL AND package_id IS NULL)),
    CHECK (role <> 'reseller' OR parent_id IS NULL),
    CHECK (id IS DISTINCT FROM parent_id)
);
CREATE INDEX users_parent_idx ON users (parent_id);

ALTER TABLE packages ADD CONSTRAINT packages_owner_fk
    FOREIGN KEY (owner_id) REFERENCES users (id) ON DELETE CASCADE;

CREATE FUNCTION users_check_parent() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    parent_role user_role;
BEGIN
    IF NEW.parent_id IS NULL THEN
        RETURN NEW;
    END IF;
    SELECT role INTO parent_role FROM users WHERE id = NEW.parent_id;
    IF parent_role IS DISTINCT FROM 'reseller' THEN
        RAISE EXCEPTION 'parent of a user must be a reseller';
    END IF;
    IF NEW.role <> 'customer' THEN
        RAISE EXCEPTION 'only customers can have a parent';
    END IF;
    RETURN NEW;
END;
$$;

CREATE TRIGGER users_parent_chk
    BEFORE INSERT OR UPDATE OF parent_id, role ON users
    FOR EACH ROW EXECUTE FUNCTION users_check_parent();

CREATE TABLE ips (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    address inet NOT NULL UNIQUE
        CHECK (masklen(address) = CASE family(address) WHEN 4 THEN 32 ELSE 128 END),
    interface text NOT NULL DEFAULT '',
    is_default boolean NOT NULL DEFAULT false,
    use_web boolean NOT NULL DEFAULT true,
    use_dns boolean NOT NULL DEFAULT false,
    use_mail boolean NOT NULL DEFAULT false,
    dedicated_to uuid REFERENCES users (id) ON DELETE SET NULL,
    ptr text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX ips_one_default_per_family_uq ON ips (family(address)) WHERE is_default;

CREATE TABLE domains (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name citext NOT NULL UNIQUE,
    parent_id uuid REFERENCES domains (id) ON DELETE CASCADE,
    ip_id uuid REFERENCES ips (id) ON DELETE SET NULL,
    docroot text NOT NULL DEFAULT '',
    dns_managed boolean NOT NULL DEFAULT true,
    mail_enabled boolean NOT NULL DEFAULT false,
    is_active boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX domains_user_idx ON domains (user_id);

CREATE TABLE apps (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (name ~ '^[a-z0-9][a-z0-9_-]{0,62}$'),
    runtime text NOT NULL CHECK (runtime IN ('node', 'nextjs', 'dotnet', 'custom')),
    workdir text NOT NULL,
    command text NOT NULL,
    port integer CHECK (port BETWEEN 1024 AND 65535),
    env_encrypted bytea,
    memory_mb integer NOT NULL DEFAULT 0 CHECK (memory_mb >= 0),
    cpu_pct integer NOT NULL DEFAULT 0 CHECK (cpu_pct >= 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);
CREATE UNIQUE INDEX apps_port_uq ON apps (port) WHERE port IS NOT NULL;

CREATE TABLE containers (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (name ~ '^[a-z0-9][a-z0-9_-]{0,62}$'),
    image text NOT NULL,
    docker_id text,
    host_port integer CHECK (host_port BETWEEN 1024 AND 65535),
    container_port integer CHECK (container_port BETWEEN 1 AND 65535),
    env_encrypted bytea,
    cpu_pct integer NOT NULL DEFAULT 0 CHECK (cpu_pct >= 0),
    memory_mb integer NOT NULL DEFAULT 0 CHECK (memory_mb >= 0),
    external boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (user_id, name)
);
CREATE UNIQUE INDEX containers_host_port_uq ON containers (host_port) WHERE host_port IS NOT NULL;

CREATE TABLE sites (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain_id uuid NOT NULL UNIQUE REFERENCES domains (id) ON DELETE CASCADE,
    kind site_kind NOT NULL,
    php_version text,
    app_id uuid REFERENCES apps (id) ON DELETE SET NULL,
    container_id uuid REFERENCES containers (id) ON DELETE SET NULL,
    proxy_host text NOT NULL DEFAULT '127.0.0.1',
    proxy_port integer CHECK (proxy_port BETWEEN 1 AND 65535),
    enabled boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    CHECK (kind <> 'php' OR php_version IS NOT NULL),
    CHECK (kind <> 'proxy' OR proxy_port IS NOT NULL),
    CHECK (kind <> 'app' OR app_id IS NOT NULL),
    CHECK (kind <> 'container' OR container_id IS NOT NULL)
);

CREATE TABLE ssl_certs (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain_id uuid NOT NULL REFERENCES domains (id) ON DELETE CASCADE,
    provider text NOT NULL CHECK (provider IN ('letsencrypt', 'upload')),
    method text CHECK (method IN ('http-01', 'dns-01')),
    names text[] NOT NULL,
    cert_path text NOT NULL,
    key_path text NOT NULL,
    issued_at timestamptz,
    expires_at timestamptz,
    auto_renew boolean NOT NULL DEFAULT true,
    status text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'active', 'failed', 'expired')),
    last_error text NOT NULL DEFAULT '',
    last_attempt timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    CHECK (provider <> 'letsencrypt' OR method IS NOT NULL)
);
CREATE INDEX ssl_certs_domain_idx ON ssl_certs (domain_id);
CREATE INDEX ssl_certs_expiry_idx ON ssl_certs (expires_at) WHERE auto_renew;

CREATE TABLE user_databases (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    engine db_engine NOT NULL,
    name text NOT NULL CHECK (name ~ '^[a-z][a-z0-9_]{0,62}$'),
    db_user text NOT NULL CHECK (db_user ~ '^[a-z][a-z0-9_]{0,31}$'),
    password_encrypted bytea,
    remote_access boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (engine, name),
    UNIQUE (engine, db_user)
);
CREATE INDEX user_databases_user_idx ON user_databases (user_id);

CREATE TABLE quota_usage (
    user_id uuid PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    disk_bytes bigint NOT NULL DEFAULT 0 CHECK (disk_bytes >= 0),
    database_bytes bigint NOT NULL DEFAULT 0 CHECK (database_bytes >= 0),
    mail_bytes bigint NOT NULL DEFAULT 0 CHECK (mail_bytes >= 0),
    bandwidth_bytes bigint NOT NULL DEFAULT 0 CHECK (bandwidth_bytes >= 0),
    calculated_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE sessions (
    token_hash bytea PRIMARY KEY,
    user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    impersonation_stack uuid[] NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL,
    ip inet,
    user_agent text NOT NULL DEFAULT ''
);
CREATE INDEX sessions_user_idx ON sessions (user_id);
CREATE INDEX sessions_expiry_idx ON sessions (expires_at);

CREATE TABLE audit_log (
    id bigserial PRIMARY KEY,
    at timestamptz NOT NULL DEFAULT now(),
    actor_id uuid,
    effective_user_id uuid,
    impersonation_stack uuid[] NOT NULL DEFAULT '{}',
    action text NOT NULL,
    target_type text NOT NULL DEFAULT '',
    target_id text NOT NULL DEFAULT '',
    ip inet,
    details jsonb NOT NULL DEFAULT '{}'
);
CREATE INDEX audit_log_at_idx ON audit_log (at DESC);
CREATE INDEX audit_log_actor_idx ON audit_log (actor_id, at DESC);

CREATE TABLE settings (
    key text PRIMARY KEY,
    value jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);
-- velqor:end

-- velqor:down
-- velqor:begin
DROP TABLE settings, audit_log, sessions, quota_usage, user_databases, ssl_certs, sites, containers,
    apps, domains, ips, users, packages CASCADE;
DROP FUNCTION users_check_parent();
DROP TYPE site_kind, db_engine, package_kind, user_role;
-- velqor:end
