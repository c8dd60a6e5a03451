// An intentionally empty translation unit for packages that have no sources yet.
