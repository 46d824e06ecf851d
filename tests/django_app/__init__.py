"""A one-model Django app that the ORM client tests install."""
