-- The colour scheme a user picked; 'auto' follows the device.
-- velqor:up
ALTER TABLE users ADD COLUMN theme text NOT NULL DEFAULT 'auto' CHECK (theme IN ('auto', 'light', 'dark'));

-- velqor:down
ALTER TABLE users DROP COLUMN theme;
