"""Price helpers used by demo.py."""

TAX_RATE = 0.2


def price_with_tax(net):
    tax = round(net * TAX_RATE, 2)
    return net + tax


def format_money(amount):
    return "%.2f" % amount
